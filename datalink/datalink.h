// CDataLink: the video datalink with no window. It owns the state (mode,
// channel, public address, capture rectangle), UDP 10601 (control frames,
// pictures by UDP, the frames to the plugin), the picture server on TCP
// 10601 and the SEND sequence. The window asks it for what to paint and
// forwards clicks, the timer and grabbed pixels; it tells the window through
// IDatalinkFront, on whatever thread the news comes.
//
// Threads: the caller's (the window's), the UDP thread, the picture
// server's thread, and one sender thread at a time for the network part of
// SEND. The picture file is written by all of them, one at a time, through
// a temporary name; the window only reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/input/input.h"
#include "common/log/log.h"
#include "datalink/capture_area.h"
#include "datalink/picture.h"
#include "datalink/rules.h"
#include "datalink/transport.h"

namespace cv::datalink {

enum class SendSource { Key, Joystick };

struct SendReport {
  bool succeeded = false;
  int tries = 0;  // connections made; 0 when the channel named no server
};


// What the core tells the window; any thread may call.
class IDatalinkFront {
 public:
  virtual ~IDatalinkFront() = default;
  virtual void ModeChanged(int mode, int width, int height) = 0;  // resize (without moving) and repaint
  virtual void Repaint() = 0;
  // SEND was asked in transmitting mode: grab CaptureRect() and call Send.
  virtual void SendAsked(SendSource source) = 0;
  virtual void ToggleOnTop() {}
  // A SEND ended (on the sender's thread).
  virtual void SendDone(const SendReport& /*report*/) {}
};

class ISoundPlayer {
 public:
  virtual ~ISoundPlayer() = default;
  virtual void Play(std::string_view file) = 0;  // "button.wav", "DL_SUCCESS.wav", "DL_FAILED.wav"
};

struct CoreOptions {
  std::filesystem::path user_dir;           // the suite's user folder: Cirrovox.ini, temp/, Log/
  std::string bind_address = "0.0.0.0";     // UDP and TCP 10601 listen here
  int port_offset = 0;                      // added to 10601 and to the plugin's 10602
  SendTiming send;
  ServerTiming server;
};

class CDataLink {
 public:
  CDataLink(CLog& log, CoreOptions options, IDatalinkFront& front, ISoundPlayer& sound);
  ~CDataLink();  // Stop()
  CDataLink(const CDataLink&) = delete;
  CDataLink& operator=(const CDataLink&) = delete;

  std::filesystem::path TempDir() const { return options_.user_dir / "temp"; }
  std::filesystem::path PicturePath() const { return TempDir() / "MFCD.bmp"; }
  std::filesystem::path CaptureFile() const { return TempDir() / "CVDL.ini"; }
  std::filesystem::path IniFile() const { return options_.user_dir / "Cirrovox.ini"; }

  // Reads the ini keys (at start and on every timer); the SEND key is
  // bound only when the joystick device is -3.
  void LoadSettings();
  Settings CurrentSettings() const;
  void ReadCaptureArea();          // the rectangle from the capture file
  bool WriteBlackPicture();
  void LookUpPublicAddress();      // the local address, or the echo host's answer
  // UDP and TCP 10601. False when UDP could not bind (`udp_error` then
  // holds the box's text); the rest goes on either way.
  bool StartNetwork(std::string* udp_error);
  void Stop();

  // Inputs: a key press of hotkey slot `slot` (0 TOP_HIDE, 1 SEND), a joystick press.
  void OnKeySlot(int slot);
  void OnJoystick(ButtonPress press);
  input::CHotkey& Keys() { return keys_; }

  // Window: a channel button, the 5 s timer.
  void SelectChannel(int channel);
  void OnTimer();
  // The rest of SEND with the front's grab of CaptureRect() (`width` x
  // `height` pixels, rows top first; nothing when the grab failed). The
  // network part runs on a thread of its own; a SEND while one is running
  // is refused.
  void Send(std::optional<Bytes> grab, int width, int height);
  void WaitSent();
  std::optional<SendReport> LastSend() const;

  // What the UDP thread and the picture server do with what arrives (tests call them directly).
  void OnDatagram(std::string_view datagram);
  std::optional<std::size_t> OnPictureBytes(Bytes bytes);

  int Mode() const { return mode_.load(); }
  int Channel() const { return channel_.load(); }
  bool ReceivingByUdp() const { return receiving_udp_.load(); }
  Rect CaptureRect() const;
  std::string PublicAddress() const;
  void SetPublicAddress(std::string address);

 private:
  void AskSend(SendSource source, const char* log_text);
  void SendFrames();
  bool StorePicture(std::span<const std::uint8_t> bytes, const char* source);
  SendReport Transfer(const Bytes& picture);

  CLog& log_;
  CoreOptions options_;
  IDatalinkFront& front_;
  ISoundPlayer& sound_;
  input::CHotkey keys_;

  mutable std::mutex mutex_;  // settings_, rect_, public_address_, last_send_
  Settings settings_;
  Rect rect_;
  std::string public_address_;
  std::optional<SendReport> last_send_;
  std::atomic<int> mode_{kTransmitting};
  std::atomic<int> channel_{0};
  std::atomic<bool> receiving_udp_{false};

  std::mutex reception_mutex_;
  UdpReception reception_;
  std::mutex picture_mutex_;  // one writer of the picture file at a time

  std::optional<Fd> udp_;
  std::jthread udp_thread_;
  PictureServer server_;
  std::jthread sender_;
  std::atomic<bool> sending_{false};
};

}  // namespace cv::datalink
