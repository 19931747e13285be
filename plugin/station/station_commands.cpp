/*
 * Dispatches each keyword action from the command link to the matching CCirrovox command, passing
 * it the frame text. Some actions are gated by the link modes, `cv_preset` and `emergency_lock`,
 * which are read atomically on each call. A refused action is logged at level 4 or dropped
 * silently. A few actions send a frame back through `out_`. Actions the station does not own go to
 * the `next_` handler when one is set.
 */
#include "plugin/station/station_commands.h"

namespace cv::station {

using link::Action;

void StationCommands::Handle(const link::Keyword& keyword, const link::Frame& frame) {
  constexpr const char* kSource = "Thread_IncomingCommandProcessing";
  const std::string_view text = frame.text;
  switch (keyword.action) {
    // Plain, ATC-desk and emergency radio settings all take the same path.
    case Action::SetRadio:
    case Action::SetRadioAtcDesk:
    case Action::SetEmergencyRadio: station_.CommandSetRadio(text); break;

    case Action::SetRadioById: station_.CommandSetRadioByIDV2(text); break;
    // The DCS preset path runs only while `cv_preset` is off. The CV frequency path runs only
    // while it is on. Both end in CommandSetRadioByIDV2, so the mode alone decides which keyword
    // is accepted.
    case Action::SetRadioDcsPreset:
      if (modes_.cv_preset.load()) log_.Write(kSource, "Can not with CV preset", 4);
      else station_.CommandSetRadioByIDV2(text);
      break;
    case Action::SetRadioCvFrequency:
      if (modes_.cv_preset.load()) station_.CommandSetRadioByIDV2(text);
      else log_.Write(kSource, "Can not with DCS preset", 4);
      break;
    case Action::SetRadioChannel: station_.CommandSetRadioChannel(text); break;
    case Action::SetRadioCvChannel:
      if (modes_.cv_preset.load()) station_.CommandSetRadioChannel(text);
      else log_.Write(kSource, "Can not with DCS preset", 4);
      break;
    // The ATC commands also receive the keyword's line.
    case Action::SetAtcRadios: station_.CommandSetATCRadios(text, keyword.line); break;
    case Action::SetAtcVolumes: station_.CommandSetATCVolumes(text, keyword.line); break;
    case Action::SetListeningAtc: station_.CommandSetListeningATC(text, keyword.line); break;

    case Action::SetActive:
    case Action::SetActiveAtcDesk:
    case Action::SetEmergencyActive: station_.CommandSetActive(text); break;

    // While `emergency_lock` is set, a plain position update is dropped without a log entry. The
    // emergency position below is applied regardless.
    case Action::SetLatLongAlt:
      if (!modes_.emergency_lock.load()) station_.CommandSetLLAltType(text);
      break;
    case Action::SetDcs3D:
      if (modes_.emergency_lock.load()) {
        log_.Write(kSource, "DCS3D blocked by CVER locked location.", 4);
      } else {
        station_.CommandSetLLAltType(text);
      }
      // The current 3D-fix mode is sent back whether or not the position was applied.
      link::FrameSender(out_).Fix3D(modes_.fix_3d.load());
      break;
    case Action::SetEmergencyLatLongAlt: station_.CommandSetLLAltType(text); break;

    case Action::SetVolume: station_.CommandSetVolume(text, false); break;
    case Action::SetEmergencyVolume: station_.CommandSetVolume(text, true); break;

    case Action::SetSecured: station_.CommandSetSecuredRadio(text); break;
    case Action::SetSecuredById: station_.CommandSetSecuredRadioID(text); break;
    case Action::SetCoupling: station_.CommandSetCoupling(text); break;

    case Action::SetDcsId:
    case Action::SetAtcId: station_.CommandSetDCSID(text); break;
    // The model text returned by CommandSetModel is sent back as a Model frame.
    case Action::SetModel: link::FrameSender(out_).Model(station_.CommandSetModel(text)); break;
    case Action::SetTransponder: station_.CommandSetTransponder(text); break;
    case Action::SetLockedOn: station_.CommandSetLockedOn(text); break;
    case Action::SetTimes: station_.CommandSetTimeSecond(text); break;
    // The data-link server is stored on the station first and then also forwarded.
    case Action::SetDataLinkServer:
      station_.CommandSetDataLinkServer(text);
      if (next_) next_->Handle(keyword, frame);  // the plugin publishes it in <UD>
      break;

    // The link itself sets these modes; nothing more to do.
    case Action::SetFix3D:
    case Action::SetUnfix3D:
    case Action::SetInter: break;

    // Served by the parts of the plugin that own them (relay metadata, IFF
    // queries over the remote clients, ATIS, instructor effects, peer lines,
    // recording clock); the reception message is all until they are wired.
    case Action::SetMeta2:
    case Action::GetSquawk:
    case Action::GetSquawkById:
    case Action::GetQuery:
    case Action::CheckIffForId:
    case Action::SetAtisServer:
    case Action::SetAtisData:
    case Action::SetEffect:
    case Action::P2PSetLocal:
    case Action::P2PPickUp:
    case Action::P2PCall:
    case Action::P2PFree:
    case Action::P2PVolume:
    case Action::P2PListening:
    case Action::SetLotAtcTime:
    case Action::P2PCanTalk:
    case Action::P2PReset:
      if (next_) next_->Handle(keyword, frame);
      break;
  }
}

}  // namespace cv::station
