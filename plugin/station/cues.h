// The cue sounds of the plugin, by key: who asks for a cue names it with
// these, the cue player files each under its key.
#pragma once

namespace cv::station {

inline constexpr int kCuePostPtt = 1;       // a transmission ends: squelch tail
inline constexpr int kCueEncryptedRx = 2;   // a readable encrypted transmission is received
inline constexpr int kCueEncryptedTx = 3;   // the user keys an encrypted radio
inline constexpr int kCueEncryptionOn = 4;  // a secure-radio command for a radio in the clear
inline constexpr int kCueBadFrequency = 5;  // a radio is on no aeronautical frequency (loops)
inline constexpr int kCuePrePtt = 6;        // a plain transmission starts: key click
inline constexpr int kCueBlocked = 7;       // blocked-communication alarm (loops)
inline constexpr int kCuePeerCall = 8;      // an incoming telephone call

}  // namespace cv::station
