/*
 * Implements the voice-service client. SendVoiceServiceRequest admits a radio's frequency, and
 * AddThread records it in RequestTable and starts one worker thread for it. The worker connects to
 * the server, sends the request and parses one answer. It then either hands on an ATIS frame, or
 * downloads a file or URL under `file_mutex_` and then calls SetTransmitter and Play. Play asks
 * the ATIS reception rules which local radio hears the transmitter. `mutex_` guards the request
 * table, worker list, transmitter and playing state. Finished workers are reaped on the next
 * AddThread, and Shutdown stops and joins every remaining one.
 */
#include "plugin/voiceservice/voice_service.h"

#include <cstdio>

#include "plugin/atis/atis_client.h"

namespace cv::voiceservice {
namespace {

constexpr const char* kRequestSource = "CVoiceService::SendVoiceServiceRequest";
constexpr const char* kAddSource = "CVoiceService::AddThread";
constexpr const char* kThreadSource = "ThreadSendVoiceServiceRequest";
constexpr const char* kPlaySource = "CVoiceService::Play";
constexpr const char* kStopSource = "CVoiceService::Stop";
// PlayVS called with mode 1 and this gain is the stop call used throughout.
constexpr float kStopGain = 21.0f;
// At most 511 bytes of answer are read, in a single receive.
constexpr std::size_t kMaxAnswer = 511;

// Formats the sequence as eight uppercase hex digits, so 26 becomes "0000001A". The 12-byte buffer
// holds the 8 digits and the terminator.
std::string Hex(int sequence) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(sequence));
  return text;
}

}  // namespace

CVoiceService::CVoiceService(Deps deps, VoiceServiceOptions options)
    : d_(std::move(deps)), options_(std::move(options)), requests_(options_.max_requests) {
  transmitter_ = station::DefaultRecord(100);
  transmitter_.name.Assign("VSS");
  transmitter_.alt_type = station::kAltTypeAtc;  // a ground transmitter
}

CVoiceService::~CVoiceService() { Shutdown(); }

// FullFrequency appends the modulation to the 7-character frequency to give the 8-character
// `freq8` checked by Admit.
void CVoiceService::SendVoiceServiceRequest(int radio_index, const station::Radio& radio) {
  const std::string freq8 = FullFrequency(radio.freq.View(), radio.modulation);
  switch (Admit(freq8)) {
    case Admission::Emergency: d_.log.Write(kRequestSource, "VSS on emergency frequency not authorized", 0); return;
    case Admission::Off: d_.log.Write(kRequestSource, "Radio is off", 6); return;
    case Admission::BadFormat:
      d_.log.Writef(0, kRequestSource, "! Bad frequency format (%s) on radio #%d", freq8.c_str(), radio_index + 1);
      return;
    case Admission::Ask: break;
  }
  AddThread(freq8);
}

bool CVoiceService::AddThread(const std::string& freq8) {
  // Admission is checked again because AddThread is public and can be called without
  // SendVoiceServiceRequest.
  if (Admit(freq8) != Admission::Ask) return false;
  // The request names "251.000A", but local radios hold "251.000", so the modulation letter is
  // dropped for the lookup. The first radio with a match wins.
  const std::string freq7 = freq8.substr(0, 7);
  const station::CVDATA local = d_.local();
  int radio = -1;
  for (int i = 0; i < station::kRadioCount; ++i) {
    if (local.radios[i].freq == freq7) {
      radio = i;
      break;
    }
  }
  if (radio < 0) {
    d_.log.Writef(0, kAddSource, "! Unknonwn frequency (%s)<%s> %d:%s~%c", freq8.c_str(), freq7.c_str(), 0,
                  "000.000", 'A');
    return false;
  }
  const station::Radio& r = local.radios[radio];
  // Statuses ordered below RC cannot receive, so no request is made for them.
  if (r.status < station::RadioStatus::RC) {
    d_.log.Writef(4, kAddSource, "This radio can not receive (%s)<%s> %d:%s~%c : %d", freq8.c_str(), freq7.c_str(),
                  radio + 1, r.freq.CStr(), r.modulation, static_cast<int>(r.status));
    return false;
  }
  // Finished workers are moved out under the lock and destroyed after it is released. The jthread
  // destructor joins, so no join ever happens while holding `mutex_`.
  std::list<Worker> finished;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    ReapLocked(finished);
    int sequence = 0;
    if (shut_down_) {
      d_.log.Write(kAddSource, "! The plugin is shutting down: no request", 1);
    } else {
      // TryBegin refuses a second request on a frequency already in progress and any request once
      // the table is full. Only Started yields a sequence number.
      switch (requests_.TryBegin(freq8, &sequence)) {
        case RequestTable::Begin::SameFrequencyBusy:
          d_.log.Writef(4, kAddSource, "A VS request for %s is already in progress", freq8.c_str());
          break;
        case RequestTable::Begin::Full:
          d_.log.Writef(0, kAddSource, "! Too many VS requests in progress (%d): %s is not asked",
                        requests_.InProgress(), freq8.c_str());
          break;
        case RequestTable::Begin::Started: {
          // `workers_` is a std::list, so this Worker's address stays fixed. Later splices keep it
          // valid for the `&w` the thread holds.
          Worker& w = workers_.emplace_back();
          // The thread is started while `mutex_` is held. Its final step locks `mutex_`, so it
          // cannot mark itself done before this block ends.
          w.thread = std::jthread([this, sequence, freq8, &w](std::stop_token stop) {
            ThreadSendVoiceServiceRequest(stop, sequence, freq8, &w);
          });
          d_.log.Writef(4, kAddSource, "New VS request thread has been launched : PID %08X, Frequency : %s",
                        static_cast<unsigned>(sequence), freq8.c_str());
          started = true;
          break;
        }
      }
    }
  }
  finished.clear();  // joins threads that had already ended
  return started;
}

// Saves the next position before splicing, because the splice moves `it` into `finished`. Nodes
// move without copying, so no thread is touched.
void CVoiceService::ReapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

// An std::exception from Serve is logged, and the frequency is still released. Releasing it lets a
// new request on that frequency begin, and `done` lets the next AddThread reap this worker.
void CVoiceService::ThreadSendVoiceServiceRequest(std::stop_token stop, int sequence, std::string freq8,
                                                  Worker* self) {
  const std::string tag = Hex(sequence);
  try {
    Serve(stop, sequence, freq8, tag);
  } catch (const std::exception& e) {
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. Fatal Error ! %s", tag.c_str(), e.what());
  }
  std::lock_guard lock(mutex_);
  requests_.End(freq8);
  self->done = true;
}

// Runs one request: admission is rechecked, then it connects, sends, reads one answer and acts on
// its kind. Every wait takes `stop`, so Shutdown cuts it short.
void CVoiceService::Serve(std::stop_token stop, int /*sequence*/, const std::string& freq8, const std::string& tag) {
  const char* t = tag.c_str();
  if (Admit(freq8) == Admission::BadFormat) {
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. ! Bad frequency format", t);
    return;
  }
  if (Admit(freq8) == Admission::Off) {
    d_.log.Writef(4, kThreadSource, "Thread #%s is terminated. This Radio is OFF !", t);
    return;
  }
  // An unset `server` callback counts the same as no known server.
  const std::optional<std::string> server = d_.server ? d_.server() : std::nullopt;
  if (!server) {
    d_.log.Writef(4, kThreadSource, "Thread #%s is terminated. No VS server is known", t);
    return;
  }
  ServerConnection connection;
  if (Outcome c = connection.Connect(*server, options_.port, options_.limits.idle, stop); !c.ok) {
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. %s", t, c.message.c_str());
    return;
  }
  const std::string request = RequestText(freq8);
  if (Outcome s = connection.Send(request, options_.limits.idle, stop); !s.ok) {
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. %s %s to %s:%d", t, s.message.c_str(),
                  request.c_str(), server->c_str(), options_.port);
    return;
  }
  d_.log.Writef(4, kThreadSource, "Thread #%s : Frame sent to External [%s> to %s:%d", t, request.c_str(),
                server->c_str(), options_.port);
  const std::optional<std::string> answer = connection.ReceiveOnce(kMaxAnswer, options_.limits.idle, stop);
  if (!answer || answer->empty()) {
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. ! No answer from %s", t, server->c_str());
    return;
  }
  d_.log.Writef(5, kThreadSource, "Received : %d Bytes (or return code) [%s]", static_cast<int>(answer->size()),
                answer->c_str());
  const Answer parsed = ParseAnswer(*answer, options_.limits.max_file_bytes);
  // The service must be that of the frequency asked for.
  const auto other_frequency = [&](const voiceservice::Transmitter& tx) {
    if (tx.freq == freq8.substr(0, 7)) return false;
    d_.log.Writef(0, kThreadSource, "Thread #%s is terminated. ! Refused answer: a service on %s for a request on %s",
                  t, tx.freq.c_str(), freq8.c_str());
    return true;
  };
  // "Not found" is logged and falls through to the normal termination message.
  if (std::holds_alternative<NotFound>(parsed)) {
    d_.log.Write(kThreadSource, "No Voice Service Found", 4);
  } else if (const auto* refused = std::get_if<Refused>(&parsed)) {
    d_.log.Writef(0, kThreadSource, "! Refused answer from %s: %s", server->c_str(), refused->why.c_str());
    d_.log.Writef(4, kThreadSource, "Thread #%s is terminated. ! Refused answer", t);
    return;
  } else if (const auto* atis = std::get_if<AtisFrame>(&parsed)) {
    if (d_.atis_frame) d_.atis_frame(atis->frame);
  } else if (const auto* file = std::get_if<FileAnnounce>(&parsed)) {
    d_.log.Writef(4, "CVoiceService::SetFile", "Set data from VoiceServiceServer type FILE : %s", answer->c_str());
    if (other_frequency(file->tx)) return;
    // `file_mutex_` is held while the local file is compared and replaced, so two workers never
    // write `vs_file` at once. It is released before SetTransmitter and Play, which take `mutex_`.
    std::unique_lock file_lock(file_mutex_);
    const std::string current = Md5OfFile(options_.vs_file);
    d_.log.Writef(4, "CVoiceService::SetFile", "MD5 of current VoiceService file : {%s}", current.c_str());
    d_.log.Writef(4, "CVoiceService::SetFile", "MD5 of incomming VoiceService file : {%s}", file->md5.c_str());
    // When the MD5s match, nothing is downloaded and the current file is replayed for the new
    // transmitter.
    if (current == file->md5) {
      d_.log.Write("CVoiceService::SetFile", "MD5 are identical : download will be not needed", 4);
      file_lock.unlock();
      SetTransmitter(file->tx);
      Play();
    } else {
      d_.log.Writef(4, "CVoiceService::GetFile", "Start of receiving VS file, expected : %llu bytes",
                    static_cast<unsigned long long>(file->size));
      const Outcome got = connection.ReceiveFile(*file, options_.vs_file, tag, options_.limits, stop);
      file_lock.unlock();
      d_.log.Write("CVoiceService::GetFile", got.message, got.ok ? 4 : 0);
      if (got.ok) {
        SetTransmitter(file->tx);
        d_.players.PlayVS(1, 0, 0, kStopGain);  // the new file loads on the next start
        Play();
      }
    }
  } else if (const auto* url = std::get_if<UrlAnnounce>(&parsed)) {
    d_.log.Writef(4, "CVoiceService::SetURL", "Set data from VoiceServiceServer type URL : %s", answer->c_str());
    if (other_frequency(url->tx)) return;
    d_.log.Writef(4, "CVoiceService::GetFileFromURI", "Try to get %s", url->url.c_str());
    std::unique_lock file_lock(file_mutex_);
    const Outcome got = FetchUrl(url->url, options_.vs_file, tag, options_.limits, stop);
    file_lock.unlock();
    d_.log.Write("CVoiceService::GetFileFromURI", got.message, got.ok ? 4 : 0);
    if (got.ok) {
      SetTransmitter(url->tx);
      d_.players.PlayVS(1, 0, 0, kStopGain);
      Play();
    }
  }
  d_.log.Writef(4, kThreadSource, "Thread #%s is terminated normaly.", t);
}

// Copies the transmitter's frequency, modulation and position into radio 0 of `transmitter_`. A
// frequency that fails to parse takes FreqText's default. An off frequency leaves the radio off
// and not transmitting; any other makes it TR and transmitting. Setting `has_service_` is what
// lets Play act.
void CVoiceService::SetTransmitter(const voiceservice::Transmitter& tx) {
  std::lock_guard lock(mutex_);
  station::Radio& radio = transmitter_.radios[0];
  radio.freq = station::FreqText::Parse(tx.freq).value_or(station::FreqText());
  radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
  radio.modulation = tx.modulation;
  radio.on = radio.freq.IsOff() ? 0 : 1;
  radio.status = radio.freq.IsOff() ? station::RadioStatus::Off : station::RadioStatus::TR;
  radio.transmitting = radio.on;
  transmitter_.lat_text.Assign(tx.lat_text);
  transmitter_.lon_text.Assign(tx.lon_text);
  transmitter_.alt_text.Assign(tx.alt_text);
  transmitter_.lat_deg = tx.lat_deg;
  transmitter_.lon_deg = tx.lon_deg;
  transmitter_.alt_ft = tx.alt_ft;
  has_service_ = true;
}

// The local record is fetched before `mutex_` is taken, so the callback runs outside the lock.
// Before any service is set, Play does nothing.
void CVoiceService::Play() {
  const station::CVDATA local = d_.local();
  std::lock_guard lock(mutex_);
  if (has_service_) PlayLocked(local);
}

// ReceiveAtis decides whether and on which local radio the transmitter is heard, with ear, volume
// and loss. An unset terrain callback passes null, and an unset relief callback counts as false.
void CVoiceService::PlayLocked(const station::CVDATA& local) {
  const atis::AtisReception r = atis::ReceiveAtis(local, transmitter_, d_.terrain ? d_.terrain() : nullptr,
                                                  d_.relief_cut && d_.relief_cut(), &d_.log);
  if (r.heard) {
    playing_radio_ = r.local_radio;
    d_.log.Writef(4, kPlaySource, "Playing on Radio #%d (%s) with loss gain %.3f", r.local_radio + 1,
                  local.radios[r.local_radio].freq.CStr(), static_cast<double>(r.loss));
    d_.players.PlayVS(0, r.ear, r.volume, r.loss);
    playing_ = true;
    return;
  }
  atis::LogNotHeard(d_.log, kPlaySource, r);
  playing_ = false;
  playing_radio_ = -1;
  // When the transmitter is not heard, playback stops and no radio is recorded as playing.
  d_.players.PlayVS(1, 0, 0, kStopGain);
  d_.log.Write(kPlaySource, "Force stopping playing.", 5);
}

int CVoiceService::Stop(int radio, std::string_view freq, station::RadioStatus status) {
  // Only a 7-character frequency is considered. Anything else returns 0 and leaves playback alone.
  if (freq.size() != 7) return 0;
  std::lock_guard lock(mutex_);
  if (!atis::RetuneStopsPlaying(d_.log, kStopSource, radio, freq, status, playing_radio_,
                                transmitter_.radios[0].freq)) {
    return 0;
  }
  d_.players.PlayVS(1, 0, 0, kStopGain);
  playing_ = false;
  playing_radio_ = -1;
  d_.log.Write(kStopSource, "Force stopping playing.", 5);
  return 1;
}

void CVoiceService::Volume(const station::CVDATA& record) {
  std::lock_guard lock(mutex_);
  // The bounds check also covers -1, which means nothing is playing.
  if (playing_radio_ < 0 || playing_radio_ >= station::kRadioCount) return;
  d_.players.vs.Volume(record.radios[playing_radio_].volume, record.radios[playing_radio_].balance);
}

// `shut_down_` is set under the lock, so AddThread starts nothing afterwards. All workers are told
// to stop before any join, so their waits end together. Joins run without `mutex_`, which each
// worker takes in its last step.
void CVoiceService::Shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    all.splice(all.end(), workers_);
  }
  for (Worker& w : all) w.thread.request_stop();
  for (Worker& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// Returns a copy taken under the lock, so the caller never sees a half-written transmitter.
station::CVDATA CVoiceService::Transmitter() const {
  std::lock_guard lock(mutex_);
  return transmitter_;
}

int CVoiceService::PlayingRadio() const {
  std::lock_guard lock(mutex_);
  return playing_radio_;
}

int CVoiceService::InProgress() const {
  std::lock_guard lock(mutex_);
  return requests_.InProgress();
}

}  // namespace cv::voiceservice
