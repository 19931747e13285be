// The datalink's window: the "On top" button, the channel buttons A-D and,
// in receiving mode, the last picture (or the red error text). It paints
// what CDataLink holds and forwards clicks, the 5 s timer and the screen
// grab of SEND; every rule lives in the core.
#pragma once

#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

#include "datalink/datalink.h"

namespace cv::datalink {

inline constexpr const char* kWindowTitle = "Cirrovox Datalink 0.1.5.4 alpha";
inline constexpr const char* kReceptionError = "/!\\ Data reception error /!\\";

class DatalinkWindow final : public QWidget, public IDatalinkFront {
  Q_OBJECT
 public:
  DatalinkWindow();
  // The core to paint and forward to; the timer starts with it.
  void Attach(CDataLink& core);
  // Called after each SEND (on the window's thread).
  std::function<void(const SendReport&)> on_send_done;

  // IDatalinkFront: any thread; the work is queued to the window's.
  void ModeChanged(int mode, int width, int height) override;
  void Repaint() override;
  void SendAsked(SendSource source) override;
  void ToggleOnTop() override;
  void SendDone(const SendReport& report) override;

  // The grab of the capture rectangle from the primary screen, as Send takes it.
  void GrabAndSend();
  QRadioButton& ChannelButton(int channel) { return *channels_[channel]; }
  QPushButton& OnTopButton() { return *on_top_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CDataLink* core_ = nullptr;
  QPushButton* on_top_;
  std::array<QRadioButton*, 4> channels_{};
  QTimer timer_;
};

}  // namespace cv::datalink
