// The voice-service client: when a local radio starts to receive, the
// voice-service server is asked for that frequency's service. An ATIS
// answer goes to the ATIS decoder; a voice file is downloaded when the
// local copy differs from the announced one (its MD5), a URL service is
// downloaded over http or https; the file then plays on the radio that
// receives the service's transmitter, with the same reception rules as the
// ATIS (common frequency, loss, white noise).
//
// Threads: SendVoiceServiceRequest, Play, Stop and Volume are called from
// frame workers, the info thread and the host's event thread. Each request
// runs on a thread of its own, at most `max_requests` at once and one per
// frequency; the object keeps every thread it started and Shutdown (or the
// destructor) stops and joins them all. One lock keeps the state whole; the
// players lock on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "plugin/atis/atis_player.h"
#include "plugin/reception/propagation.h"
#include "plugin/station/record.h"
#include "plugin/voiceservice/vs_protocol.h"
#include "plugin/voiceservice/vs_transfer.h"

namespace cv::voiceservice {

struct VoiceServiceOptions {
  std::filesystem::path vs_file;  // the file the voice-service player plays
  std::uint16_t port = 10600;     // the servers' voice port (with the port offset)
  Limits limits;
  int max_requests = 4;
};

class CVoiceService {
 public:
  struct Deps {
    CLog& log;
    atis::CFMod& players;
    std::function<station::CVDATA()> local;
    std::function<const reception::ITerrain*()> terrain;
    std::function<bool()> relief_cut;
    // The address of the first active voice-service server, if any.
    std::function<std::optional<std::string>()> server;
    // An ATIS answer, as the frame "SET_ATISD: ..." (the ATIS decoder).
    std::function<void(std::string_view)> atis_frame;
  };
  CVoiceService(Deps deps, VoiceServiceOptions options);
  ~CVoiceService();  // Shutdown()
  CVoiceService(const CVoiceService&) = delete;
  CVoiceService& operator=(const CVoiceService&) = delete;

  // A local radio came on to receive, or was retuned while receiving: the
  // emergency frequencies and a radio without a frequency are never asked.
  void SendVoiceServiceRequest(int radio_index, const station::Radio& radio);
  // Starts the request for `freq8` ("DDD.DDDM") on a thread of its own;
  // false when it was refused (logged).
  bool AddThread(const std::string& freq8);

  // Plays the last service on the radio that receives it, or stops it.
  void Play();
  // A local radio was retuned or switched: 1 when that stopped the service.
  int Stop(int radio, std::string_view freq, station::RadioStatus status);
  // New volumes: the radio playing the service follows them.
  void Volume(const station::CVDATA& record);
  // Stops every request and joins its thread. No request starts afterwards.
  void Shutdown();

  station::CVDATA Transmitter() const;
  int PlayingRadio() const;
  int InProgress() const;

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;  // under mutex_
  };
  void ThreadSendVoiceServiceRequest(std::stop_token stop, int sequence, std::string freq8, Worker* self);
  void Serve(std::stop_token stop, int sequence, const std::string& freq8, const std::string& tag);
  void SetTransmitter(const voiceservice::Transmitter& tx);
  void PlayLocked(const station::CVDATA& local);
  void ReapLocked(std::list<Worker>& finished);

  Deps d_;
  const VoiceServiceOptions options_;
  mutable std::mutex mutex_;
  RequestTable requests_;
  std::list<Worker> workers_;
  bool shut_down_ = false;
  station::CVDATA transmitter_;
  bool has_service_ = false;
  bool playing_ = false;
  int playing_radio_ = -1;
  std::mutex file_mutex_;  // one file is compared and replaced at a time
};

}  // namespace cv::voiceservice
