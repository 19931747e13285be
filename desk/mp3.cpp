// MP3 compression through LAME's own library, loaded at run time: the desk
// runs without it (the merged WAV files are kept) and needs no header of it
// at build time, only the few functions below, declared as the library
// exports them.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/audio/wav_io.h"
#include "desk/merge.h"

namespace cv::desk {
namespace {

// Opaque; it is only ever passed by pointer to the library's functions.
struct Lame;  // lame_global_flags
// Passed to lame_set_mode.
constexpr int kJointStereo = 1;  // MPEG_mode JOINT_STEREO

// Filled by Bind from the loaded library; the conversion calls none of them until every one has
// resolved.
struct LameApi {
  Lame* (*init)();
  int (*set_in_samplerate)(Lame*, int);
  int (*set_num_channels)(Lame*, int);
  int (*set_out_samplerate)(Lame*, int);
  int (*set_brate)(Lame*, int);
  int (*set_mode)(Lame*, int);
  int (*set_quality)(Lame*, int);
  int (*set_bWriteVbrTag)(Lame*, int);
  int (*init_params)(Lame*);
  int (*encode_buffer_interleaved)(Lame*, short*, int, unsigned char*, int);
  int (*encode_flush)(Lame*, unsigned char*, int);
  void (*mp3_tags_fid)(Lame*, std::FILE*);
  int (*close)(Lame*);
  const char* (*version)();
  void (*id3_init)(Lame*);
  void (*id3_add_v2)(Lame*);
  void (*id3_set_title)(Lame*, const char*);
};

// Unloads the library when the conversion returns. The deleters run in reverse order of
// declaration: gf first, then out, in and lib. So lame_close, which lives in the library, runs
// before the library goes.
struct LibraryCloser {
  void operator()(void* h) const {
    if (h) ::dlclose(h);
  }
};
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

template <class F>
bool Bind(void* lib, const char* name, F& out) {
  // dlsym returns void*, cast to the function pointer type; a missing symbol leaves out null and
  // returns false.
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

// Loads the library, binds its functions and checks that the source is a stereo 16-bit WAV. It
// then encodes it in blocks into "<mp3>.part", flushes, writes the Info header and renames the
// file. Every failure removes the part file and returns false with a message.
bool ConvertWAVEToMP3(const std::filesystem::path& wav, const std::filesystem::path& mp3, const std::string& title,
                      const std::string& library, CLog& log, std::string* error,
                      const std::function<bool(double)>& progress) {
  constexpr const char* kSource = "ConvertWAVEToMP3";
  // Logs at level 0 and hands the text to `error`; returning false lets each check end with
  // `return fail(...)`.
  const auto fail = [&](std::string text) {
    log.Writef(0, kSource, "! %s", text.c_str());
    if (error) *error = std::move(text);
    return false;
  };
  log.Writef(1, kSource, "Try to compress %s to %s with MP3 tech", wav.string().c_str(), mp3.string().c_str());

  // RTLD_NOW resolves all symbols at load; RTLD_LOCAL keeps them from later loads.
  std::unique_ptr<void, LibraryCloser> lib(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!lib) {
    const char* why = ::dlerror();
    return fail("Error loading the MP3 encoder " + library + " (" + (why ? why : "not found") +
                "): the merged WAV file is kept");
  }
  LameApi api{};
  void* h = lib.get();
  // Stops at the first missing symbol; the message does not name which one.
  if (!Bind(h, "lame_init", api.init) || !Bind(h, "lame_set_in_samplerate", api.set_in_samplerate) ||
      !Bind(h, "lame_set_num_channels", api.set_num_channels) ||
      !Bind(h, "lame_set_out_samplerate", api.set_out_samplerate) || !Bind(h, "lame_set_brate", api.set_brate) ||
      !Bind(h, "lame_set_mode", api.set_mode) || !Bind(h, "lame_set_quality", api.set_quality) ||
      !Bind(h, "lame_set_bWriteVbrTag", api.set_bWriteVbrTag) || !Bind(h, "lame_init_params", api.init_params) ||
      !Bind(h, "lame_encode_buffer_interleaved", api.encode_buffer_interleaved) ||
      !Bind(h, "lame_encode_flush", api.encode_flush) || !Bind(h, "lame_mp3_tags_fid", api.mp3_tags_fid) ||
      !Bind(h, "lame_close", api.close) || !Bind(h, "get_lame_version", api.version) ||
      !Bind(h, "id3tag_init", api.id3_init) || !Bind(h, "id3tag_add_v2", api.id3_add_v2) ||
      !Bind(h, "id3tag_set_title", api.id3_set_title))
    return fail("Unable to get LAME interfaces from " + library);
  log.Writef(1, kSource, "%s version %s", library.c_str(), api.version());

  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(wav.c_str(), "rb"));
  if (!in) return fail("Error opening source file " + wav.string());
  unsigned char header[audio::kWavHeaderBytes];
  // Byte 22 is the low byte of the channel count and byte 34 that of the bits per sample.
  if (std::fread(header, 1, sizeof header, in.get()) != sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
      header[22] != 2 || header[34] != 16)
    return fail("Error opening source file " + wav.string() + ": not a merged stereo WAV file");
  // Little-endian: the bytes 00 EE 02 00 give 192000, one second of the merged stereo. The top
  // byte is cast first so the shift by 24 stays unsigned.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(header[40] | header[41] << 8 | header[42] << 16) |
                                   static_cast<std::uint32_t>(header[43]) << 24;

  const std::filesystem::path part = mp3.string() + ".part";
  // "w+b" opens for update, so the Info header can later be written at the file's start.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(part.c_str(), "w+b"));
  if (!out) return fail("Error opening destination file " + mp3.string());

  // lame_close is the deleter; a null from lame_init is reported as out of memory.
  std::unique_ptr<Lame, int (*)(Lame*)> gf(api.init(), api.close);
  if (!gf) return fail("Out of memory");
  const Mp3Settings settings;
  api.set_in_samplerate(gf.get(), 48000);
  api.set_num_channels(gf.get(), 2);
  // LAME would resample a low bit rate to 24 kHz; the merged file keeps its rate.
  api.set_out_samplerate(gf.get(), 48000);
  api.set_brate(gf.get(), settings.kbps);
  api.set_mode(gf.get(), kJointStereo);
  api.set_quality(gf.get(), settings.quality);
  api.set_bWriteVbrTag(gf.get(), 1);
  api.id3_init(gf.get());
  api.id3_add_v2(gf.get());
  api.id3_set_title(gf.get(), title.c_str());
  if (const int rc = api.init_params(gf.get()); rc < 0) {
    std::filesystem::remove(part);
    return fail("Error opening encoding stream (" + std::to_string(rc) + ")");
  }

  constexpr int kFrames = 1152 * 32;
  std::vector<short> pcm(2 * kFrames);
  // 36864 * 5 / 4 + 7200 = 53280 bytes for the MP3 of one block.
  std::vector<unsigned char> buffer(kFrames * 5 / 4 + 7200);
  std::uint64_t done = 0;
  bool ok = true;
  std::string why;
  while (true) {
    // Reads whole stereo frames, 4 bytes each, up to 36864 at a time, until the end of the file.
    const std::size_t got = std::fread(pcm.data(), 4, kFrames, in.get());
    if (got == 0) break;
    // n may be 0 when the encoder holds the samples back for a later frame.
    const int n = api.encode_buffer_interleaved(gf.get(), pcm.data(), static_cast<int>(got), buffer.data(),
                                                static_cast<int>(buffer.size()));
    if (n < 0) {
      ok = false;
      why = "beEncodeChunk() failed (" + std::to_string(n) + ")";
      break;
    }
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n)) {
      ok = false;
      why = "Output file write error";
      break;
    }
    done += got * 4;
    // The fraction is bytes read over the header's data length; a length of 0 reports 1.0.
    if (progress && !progress(data_bytes ? static_cast<double>(done) / data_bytes : 1.0)) {
      ok = false;
      why = "cancelled";
      break;
    }
  }
  if (ok) {
    // Writes out the frames the encoder still holds.
    const int n = api.encode_flush(gf.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0) {
      ok = false;
      why = "beExitStream failed (" + std::to_string(n) + ")";
    } else if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n)) {
      ok = false;
      why = "Output file write error";
    }
  }
  if (ok) {
    // The Info header at the file's start: length and seek table for players.
    api.mp3_tags_fid(gf.get(), out.get());
    ok = std::fflush(out.get()) == 0 && std::ferror(out.get()) == 0;
    if (!ok) why = "Output file write error";
  }
  // Closes the part file before the rename.
  out.reset();
  std::error_code ec;
  if (ok) std::filesystem::rename(part, mp3, ec);
  if (!ok || ec) {
    std::filesystem::remove(part, ec);
    // A cancel is no error: it is neither logged nor reported as a write error, and `error` reads
    // "cancelled".
    if (why == "cancelled") {
      if (error) *error = why;
      return false;
    }
    return fail(why.empty() ? "Output file write error" : why);
  }
  log.Writef(3, kSource, "Compressed %s", mp3.string().c_str());
  return true;
}

}  // namespace cv::desk
