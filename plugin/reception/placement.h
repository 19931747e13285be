// Where a remote talker sits in the listener's positional sound: left, right
// or centre by the ear of the local radio that receives him, far away when he
// must not be heard, and centred when he is heard plainly.
//
// Pure: the ear settings and the custom side position come in as values. The
// station's fixed-position flag is not an input: it concerns where the own
// aircraft is, not where voices are placed.
#pragma once

#include <optional>
#include <string_view>

#include "common/log/log.h"
#include "plugin/station/record.h"

namespace cv::reception {

// The host's vector type, kept here so this layer needs nothing of the host.
struct SoundPosition {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const SoundPosition&, const SoundPosition&) = default;
};

inline constexpr SoundPosition kDefaultSidePosition{1.0f, 0.0f, 0.0f};
inline constexpr SoundPosition kMutedPosition{0.0f, 100.0f, 0.0f};
inline constexpr SoundPosition kPlainPosition{0.0f, 0.0f, 0.0f};

// The custom side position: three numbers separated by blanks ("1.0 0.0 0.0").
// Anything else gives nullopt, and the caller keeps the default.
std::optional<SoundPosition> ParseCustom3DPosition(std::string_view text);

// Ear -1 gives (-X, Y, Z), +1 gives (X, Y, Z) from the side position; any other
// value centres the voice.
SoundPosition PositionForEar(int ear, SoundPosition side);

// The ear that hears a talker received on `local_radio`: the slot's ear for
// 0..11, `peer_line_ear` for the peer line (98), centre for anything else
// (the spectator's intercom 97 included).
int ListeningEar(const station::CVDATA& local, int local_radio, int peer_line_ear);

// Both steps together, with the placement log line.
SoundPosition Set3DSoundPositionTS3(const station::CVDATA& local, int local_radio,
                                    int peer_line_ear, SoundPosition side, CLog* log);

// What the talk-status decision wants for a talker.
enum class Placement {
  Muted,   // not heard: far away
  Plain,   // heard without radio effects: centred
  OnRadio  // heard on `local_radio`: by its ear
};
SoundPosition PlaceTalker(Placement placement, const station::CVDATA& local, int local_radio,
                          int peer_line_ear, SoundPosition side, CLog* log);

}  // namespace cv::reception
