#include "plugin/link/frame_turn.h"

namespace cv::link {
namespace {
thread_local FrameTurn* t_current = nullptr;
}  // namespace

FrameTurn::FrameTurn(std::shared_ptr<TurnFlag> before, std::shared_ptr<TurnFlag> own)
    : before_(std::move(before)), own_(std::move(own)), outer_(t_current) {
  t_current = this;
}

FrameTurn::~FrameTurn() {
  Release();
  t_current = outer_;
}

void FrameTurn::WaitForTurn() {
  if (before_) before_->Wait();
  before_.reset();
}

void FrameTurn::Release() {
  if (own_) own_->Release();
  own_.reset();
}

void FrameTurn::ReleaseCurrent() {
  if (t_current) t_current->Release();
}

}  // namespace cv::link
