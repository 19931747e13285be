/*
 * Decides where a remote voice sits in 3D sound. It reads a custom side position from text, picks
 * the ear the receiving local radio is set to, and mirrors the side position for the left ear.
 * Muted and plain placements skip the radio lookup entirely.
 */
#include "plugin/reception/placement.h"

#include <array>
#include <charconv>
#include <cmath>

#include "plugin/reception/common_frequency.h"

namespace cv::reception {

// Reads three blank-separated numbers, for example "1.5 -2 +0.3" gives {1.5, -2, 0.3}. Fewer than
// three numbers, extra text, or a non-finite value gives nullopt.
std::optional<SoundPosition> ParseCustom3DPosition(std::string_view text) {
  std::array<float, 3> v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (float& value : v) {
    while (p < end && *p == ' ') ++p;
    // A '+' is skipped only when no '-' follows, so "+-1" reaches from_chars with the '+' still
    // there and is refused.
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-') ++p;  // from_chars takes no '+'
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
    // Each number must end at a blank or at the end of the text, so "1.5x" is refused instead of
    // being read as 1.5.
    if (next < end && *next != ' ') return std::nullopt;
    p = next;
  }
  while (p < end && *p == ' ') ++p;
  if (p != end) return std::nullopt;
  return SoundPosition{v[0], v[1], v[2]};
}

SoundPosition PositionForEar(int ear, SoundPosition side) {
  // The left ear mirrors only x; an ear other than −1 or +1 gets the plain position.
  if (ear == -1) return {-side.x, side.y, side.z};
  if (ear == 1) return side;
  return kPlainPosition;
}

int ListeningEar(const station::CVDATA& local, int local_radio, int peer_line_ear) {
  // The peer line is not a slot and has no ear of its own, so the caller supplies its ear.
  if (local_radio == kRadioPeerLine) return peer_line_ear;
  return GetEarOfARadio(local, local_radio, nullptr);
}

SoundPosition Set3DSoundPositionTS3(const station::CVDATA& local, int local_radio,
                                    int peer_line_ear, SoundPosition side, CLog* log) {
  const int ear = ListeningEar(local, local_radio, peer_line_ear);
  const SoundPosition p = PositionForEar(ear, side);
  if (log) {
    log->Writef(5, "Set3DSoundPositionTS3",
                "Listening L/C/R (-1/0/+1) for radio #%d is [%d], 3D position will be "
                "{x=%2.3f,y=%2.3f,z=%2.3f}",
                local_radio, ear, static_cast<double>(p.x), static_cast<double>(p.y),
                static_cast<double>(p.z));
  }
  return p;
}

SoundPosition PlaceTalker(Placement placement, const station::CVDATA& local, int local_radio,
                          int peer_line_ear, SoundPosition side, CLog* log) {
  switch (placement) {
    case Placement::Muted:
      if (log) log->Write("CTalkingManager::_3D_Mute", "Mute this client. Can not be listened.", 5);
      return kMutedPosition;
    case Placement::Plain:
      if (log) log->Write("CTalkingManager::_3D_Reset", "Client can be plainly listened.", 5);
      return kPlainPosition;
    case Placement::OnRadio: break;
  }
  // Only OnRadio, or a value outside the enumerators, reaches the ear lookup.
  return Set3DSoundPositionTS3(local, local_radio, peer_line_ear, side, log);
}

}  // namespace cv::reception
