/*
 * Publishes the local station record and reads remote ones by one of two routes, chosen by
 * modes_.meta2. Without meta2, the compressed record travels as a <U2>…</U2> block inside the
 * host's per-client meta-data text, which also holds other plugins' blocks and this plugin's UA
 * and UD blocks. Each write therefore reads the current text, cuts out its own block, merges in
 * the new one and writes it back under publish_mutex_. With meta2, the record goes as a frame to a
 * relay, and remote records arrive through CommandSetMETA_2 and are later looked up by client id.
 * Both routes store remote records through CRemoteStations::AddItem.
 */
#include "plugin/station/meta_publisher.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "plugin/station/compress_meta.h"

namespace cv::station {

CMetaPublisher::CMetaPublisher(CLog& log, link::LinkModes& modes, link::IFrameOut& out,
                               host::HostSession& session,
                               std::function<std::string()> relay_address)
    : log_(log), modes_(modes), out_(out), session_(session), relay_address_(std::move(relay_address)) {}

std::string CMetaPublisher::FormatMETABufferV2(const CVDATA& local) {
  constexpr const char* kSource = "CCirrovox::FormatMETABufferV2";
  std::string bytes = CCompressMETA::Compress(local);
  std::string tag = FormatU2Tag(bytes);
  // The log guards avoid building the hex dump when those levels are off. The tag is returned
  // whether or not it is logged.
  if (log_.Enabled(3)) {
    log_.Writef(3, kSource, "META string {%d bytes} %s", static_cast<int>(tag.size()), tag.c_str());
  }
  if (log_.Enabled(6)) log_.Write(kSource, CCompressMETA::FormatLogToHex(bytes), 6);
  return tag;
}

void CMetaPublisher::SetCVMETAV2(const CVDATA& local) {
  constexpr const char* kSource = "CCirrovox::SetCVMETAV2";
  // In meta2 mode the host variable is not touched at all; the record goes only to the relay.
  if (modes_.meta2.load()) {
    SendMETA_2(local);
    return;
  }
  host::IVoiceHost* host = session_.Connected();
  if (!host) return;  // nobody to publish to until the host is connected
  const host::ConnectionId connection = session_.connection.load();
  const host::ClientId own = session_.own_client.load();

  // The lock spans the read, the merge and the write, so that the U2, UA and UD publishers cannot
  // each read the same old text and overwrite one another's blocks.
  std::lock_guard lock(publish_mutex_);
  std::string old;
  if (unsigned rc = host->GetClientVariable(connection, own, CV_CLIENT_META_DATA, old); rc != CV_HOST_OK) {
    log_.Writef(1, kSource, "Error getting CLIENT_META_DATA. TS3 Error = 0x%04x", rc);
    return;
  }
  CutResult cut = CutTag(old, "U2", false);
  if (!cut.cut) {
    log_.Writef(5, kSource, "! Can not delete <U2>...</U2> data from [%s] ", old.c_str());
    // Other plugins' data are never dropped: with no block of ours they stay
    // whole, and a block of ours in their middle is taken out of them.
    cut.others = old;
    if (auto begin = old.find("<U2>"); begin != std::string::npos) {
      if (auto end = old.find("</U2>", begin); end != std::string::npos) {
        // The offset end + 5 skips the closing tag. For example, "<X>a</X><U2>b</U2><Y/>" leaves
        // "<X>a</X><Y/>".
        cut.others = old.substr(0, begin) + old.substr(end + 5);
      }
    }
  }
  log_.Writef(6, kSource, "Other data in META : (%d bytes) [%s] from [%s] ",
              static_cast<int>(cut.others.size()), cut.others.c_str(), old.c_str());

  std::string tag = FormatMETABufferV2(local);
  std::optional<std::string> merged = MergeMeta(cut.others, tag);
  // A failed merge disables the whole plugin, because without its U2 block no other station can
  // see this one.
  if (!merged) {
    log_.Writef(0, kSource, "! META over memory size >127 (extracted %d) (added %d)",
                static_cast<int>(cut.others.size()), static_cast<int>(tag.size()));
    modes_.plugin_enabled = false;
    log_.Write(kSource,
               "! Cirrovox is now disabled because it can not work, due to missing memory. Check "
               "and unload other TS communication plugin !",
               0);
    host->ShowMessageBox(platform::BoxKind::Error, "Cirrovox can not work !",
                         "Cirrovox is now disabled\nbecause it can not work, due to missing "
                         "memory.\n\nCheck and unload other TS communication plugin !");
    return;
  }
  log_.Writef(5, kSource, "Current CLIENT_META_DATA : (%03d bytes) %s", static_cast<int>(old.size()), old.c_str());
  log_.Writef(5, kSource, "New CLIENT_META_DATA     : (%03d bytes) %s",
              static_cast<int>(merged->size()), merged->c_str());
  // Skipping identical text avoids a host update for every unchanged record.
  if (*merged == old) {
    log_.Write(kSource, "META data are identical. No update.", 6);
    return;
  }
  unsigned rc = host->SetSelfVariable(connection, CV_CLIENT_META_DATA, *merged);
  // The flush runs only after a successful set, so rc reports whichever of the two calls failed.
  if (rc == CV_HOST_OK) rc = host->FlushSelfUpdates(connection);
  if (rc != CV_HOST_OK) {
    log_.Writef(0, kSource, "! Error setting CLIENT_META_DATA. TS3 Error = 0x%04x", rc);
    return;
  }
  log_.Write(kSource, "META data are updated.", 5);
}

void CMetaPublisher::SetUAMETA(const std::string& address) {
  PublishBeside("CATISClient::SetUAMETA", "UA", FormatUATag(address));
}

void CMetaPublisher::SetUDMETA(int channel, const std::string& address) {
  PublishBeside("CMETADataLink::SetUDMETA", "UD", FormatUDTag(channel, address));
}

// This follows the same read, cut, merge and write cycle as SetCVMETAV2, but a block that does not
// fit is only logged and the plugin stays enabled.
void CMetaPublisher::PublishBeside(const char* source, const char* tag, const std::string& block) {
  host::IVoiceHost* host = session_.Connected();
  if (!host) return;
  const host::ConnectionId connection = session_.connection.load();
  std::lock_guard lock(publish_mutex_);
  std::string old;
  if (unsigned rc = host->GetClientVariable(connection, session_.own_client.load(), CV_CLIENT_META_DATA, old);
      rc != CV_HOST_OK) {
    log_.Writef(1, source, "Error getting CLIENT_META_DATA. TS3 Error = 0x%04x", rc);
    return;
  }
  const CutResult cut = CutTag(old, tag, true);
  const std::optional<std::string> merged = MergeMeta(cut.others, block);
  if (!merged) {
    log_.Writef(0, source, "! META over memory size >127 (%s not published)", block.c_str());
    return;
  }
  if (*merged == old) return;
  unsigned rc = host->SetSelfVariable(connection, CV_CLIENT_META_DATA, *merged);
  if (rc == CV_HOST_OK) rc = host->FlushSelfUpdates(connection);
  if (rc != CV_HOST_OK) log_.Writef(0, source, "! Error setting CLIENT_META_DATA. TS3 Error = 0x%04x", rc);
}

void CMetaPublisher::SendMETA_2(const CVDATA& local) {
  // The relay files records under the sender's client id: none before we are connected.
  if (modes_.ignore_output.load() || session_.own_client.load() == 0) return;
  // The relay address must be dotted IPv4, and the loopback address is used when no provider was
  // given. ntohl hands Meta2 the address in host byte order.
  in_addr addr{};
  std::string relay = relay_address_ ? relay_address_() : std::string("127.0.0.1");
  if (inet_pton(AF_INET, relay.c_str(), &addr) != 1) {
    log_.Writef(0, "CCirrovox::SendMETA_2", "! Bad relay address \"%s\"", relay.c_str());
    return;
  }
  link::FrameSender(out_).Meta2({ntohl(addr.s_addr), 0}, session_.own_client.load(),
                                CCompressMETA::Compress(local));
}

std::optional<RemoteStation> CMetaPublisher::GetClientCVMETA(host::ClientId client,
                                                             CRemoteStations& remotes,
                                                             std::uint64_t stamp, bool log) {
  constexpr const char* kSource = "CCirrovox::GetClientCVMETA";
  // In meta2 mode only records already delivered by the relay are returned; the host is not
  // queried.
  if (modes_.meta2.load()) return remotes.FindByClientId(client);
  host::IVoiceHost* host = session_.Connected();
  if (!host) return std::nullopt;
  const host::ConnectionId connection = session_.connection.load();
  std::string meta, name;
  if (unsigned rc = host->GetClientVariable(connection, client, CV_CLIENT_META_DATA, meta); rc != CV_HOST_OK) {
    log_.Writef(0, kSource, "! Error getting CLIENT_META_DATA. TS3 Error = 0x%04x", rc);
    return std::nullopt;
  }
  if (unsigned rc = host->GetClientVariable(connection, client, CV_CLIENT_NICKNAME, name); rc != CV_HOST_OK) {
    log_.Writef(0, kSource, "! Error getting Client nickname. TS3 Error = 0x%04x", rc);
    return std::nullopt;
  }
  // A client with no U2 block still gets stored, holding DefaultRecord(75) with its nickname and
  // id. Only an undecodable block makes the lookup fail.
  std::optional<std::string> block = ExtractTag(meta, "U2");
  if (block) block = RecordBytesOf(*block);
  if (log) {
    log_.Writef(6, kSource, "RAW META client data for \"%s\" : (%d bytes) [%s]", name.c_str(),
                static_cast<int>(block ? block->size() : 0), block ? block->c_str() : "");
  }
  CVDATA record = DefaultRecord(75);
  if (block) {
    if (int error = CCompressMETA::Recover(*block, record); error != CCompressMETA::kNoError) {
      log_.Writef(6, kSource, "Recovering Error ! (%d)(%s)", error, CCompressMETA::GetTextError(error));
      return std::nullopt;
    }
  }
  // The nickname is cut to 127 characters before it is assigned.
  record.name.Assign(std::string_view(name).substr(0, 127));
  record.client_id = client;
  return remotes.AddItem(record, stamp, log);
}

void CMetaPublisher::CommandSetMETA_2(std::string_view frame, const CTS3ClientsBase& clients,
                                      CRemoteStations& remotes, std::uint64_t stamp) {
  constexpr const char* kSource = "CommandSetMETA_2";
  // "SET_META2: " then the client id in seven characters, then the 94 bytes.
  if (frame.size() < 11 + 7 + CCompressMETA::kSize) {
    log_.Writef(0, kSource, "! Short relay frame (%d bytes)", static_cast<int>(frame.size()));
    return;
  }
  std::string id_text(frame.substr(11, 7));
  char* end = nullptr;
  // strtol skips leading spaces and stops at the first non-digit, so "  01234" gives 1234. Ids
  // outside 1 to 65535, including an unparsable 0, are dropped.
  long id = std::strtol(id_text.c_str(), &end, 10);
  if (id <= 0 || id > 65535) return;
  std::optional<ClientItem> client = clients.FindById(static_cast<host::ClientId>(id));
  // Unknown clients are dropped, and so are our own records echoed back by the relay.
  if (!client || client->id == session_.own_client.load()) return;
  CVDATA record = DefaultRecord(75);
  // The record starts at offset 18, which is 11 characters of prefix plus 7 of id.
  if (int error = CCompressMETA::Recover(frame.substr(18, CCompressMETA::kSize), record);
      error != CCompressMETA::kNoError) {
    log_.Write(kSource, CCompressMETA::GetTextError(error), 0);
    return;
  }
  record.name.Assign(client->name);
  record.client_id = client->id;
  RemoteStation stored = remotes.AddItem(record, stamp, false);
  // The stored record, as returned by AddItem, is described only at log level 9.
  if (log_.Enabled(9)) log_.Write(kSource, DescribeRecord(stored.record), 9);
}

}  // namespace cv::station
