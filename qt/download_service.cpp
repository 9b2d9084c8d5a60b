// The service object: construction, device id, start-up and the download options.
#include "qt/download_service.h"

#include <QByteArray>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>
#include <algorithm>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "qt/data_folder.h"
#include "qt/link_helpers.h"
#include "qt/play_url.h"
#include "qt/request_token.h"
#include "qt/detail/service_log_line.h"
#include "qt/qt_config.h"

namespace nimbrel {
namespace {

// Identifies this client to the product services; Config.ini "Engine/clientId" replaces it.
constexpr const char* kDefaultClientId = "QW7315NZ4K09RT2M";
constexpr const char* kBuildVersion = "3.1128.730.37";
constexpr const char* kVersion = "1.10.70";

}  // namespace

// Built on the first call with default options. C++ runs the initialiser of a local static once,
// even when several threads arrive together, so later calls only return the pointer.
DownloadService* DownloadService::getInstance() {
  static DownloadService instance;
  // A second static makes the linking happen once, and after the constructor has ended, because
  // the helpers are built from the configPath, hostName and deviceId it fills in.
  static const bool linked = [] {
    instance.setLinkHelpers(productLinkHelpers(loadRequestTokenSettings(QString::fromStdString(instance.configPath)),
                                               instance.hostName, instance.deviceId));
    return true;
  }();
  (void)linked;
  return &instance;
}

// Copies the two values it needs out of the record and lets go of the lock before it asks the
// engine for the port, so itemsLock is not held during that call.
std::string DownloadService::getPlayUrl(const std::string& url, int32_t index, const std::string& path) {
  int32_t taskId;
  bool isSingle;
  {
    // Shared is enough for reading, and it keeps deleteDownload, which needs the lock exclusively,
    // from erasing the record between the lookup and the copies.
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    auto it = items.find(url);
    if (it == items.end()) return {};
    taskId = it->second->taskId.load();
    isSingle = it->second->isSingle;
  }
  int port = EngineManager::getInstance()->getLocalServer()->getHttpPort();
  return buildPlayUrl(port, taskId, isSingle, index, path);
}

// Options out of range are corrected here: a poll interval of 0 or less becomes 1000 ms, a
// negative busy timeout becomes 0, and a retry pause below 1 becomes 1.
DownloadService::DownloadService(DownloadServiceOptions options)
    : engine(options.engine ? options.engine : std::make_shared<EngineManagerEngine>()),
      configPath(options.configPath),
      pollIntervalMs(options.pollIntervalMs > 0 ? options.pollIntervalMs : 1000),
      databaseBusyTimeoutMs(std::max(options.databaseBusyTimeoutMs, 0)),
      databaseRetryMs(std::max(options.databaseRetryMs, 1)) {
  hostName = QSysInfo::machineHostName().toStdString();

  QTConfig config(QString::fromStdString(configPath));
  // The stored id wins. Without one, the system's machine id is taken, or a random UUID if there
  // is none, and the result is written back so that later starts read the same id.
  QString id = config.getValue("DeviceInfo", "machineUniqueId").toString();
  if (id.isEmpty()) {
    QByteArray machine = QSysInfo::machineUniqueId();
    if (!machine.isNull()) id = QString::fromUtf8(machine.constData());
    if (id.isEmpty()) id = QUuid::createUuid().toString();
    config.setValue("DeviceInfo", "machineUniqueId", id);
  }
  deviceId = id.toStdString();
}

DownloadService::~DownloadService() {
  // Before any member goes: the scheduler and the database jobs use them.
  stopRequested = true;
  {
    // Taking queueMutex between setting the flag and notifying closes a gap: a thread that tested
    // the flag under this mutex is already waiting when the notification comes, so it cannot sleep
    // through it.
    std::unique_lock<std::mutex> lock(queueMutex);
    queueCondition.notify_all();
  }
  // The scheduler is joined before the pool is waited for, so a job it queues on its way out is
  // still run by waitForDone.
  scheduler.waitForEnd();
  dbPool.waitForDone();
  // A last try for changes still waiting for a retry; the connection closes.
  runDatabaseJob([this] { taskListWriter.finish(); });
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  // The records are owned by this map, and database jobs read them, so they are freed only after
  // the pool has emptied.
  for (auto& entry : items) delete entry.second;
  items.clear();
}

// Replaces the whole set: a helper left empty in value also clears one set earlier. It takes no
// lock, so call it before another thread uses the helpers.
void DownloadService::setLinkHelpers(LinkHelpers value) { helpers = std::move(value); }

std::string DownloadService::getDeviceName() const { return hostName + "-" + deviceId; }

// Copies the "Engine" section of Config.ini into the process-wide EngineConfig. init calls it
// first, so the values are in place before the scheduler can start a task.
void DownloadService::readEngineSettings() {
  EngineConfig* engineConfig = EngineConfig::getInstance();
  QTConfig config(QString::fromStdString(configPath));
  // Text settings are assigned as read, even when empty; the numeric ones below replace the
  // engine's value only when they parse and are in range.
  auto text = [&config](const char* key) {
    return config.getValue("Engine", key).toString().toStdString();
  };
  std::string clientId = text("clientId");
  engineConfig->setClientId(clientId.empty() ? kDefaultClientId : clientId);
  engineConfig->setBuildVersion(kBuildVersion);
  engineConfig->setVersion(kVersion);
  engineConfig->btServiceHost = text("btServiceHost");
  engineConfig->btFallbackAddress = text("btFallbackAddress");
  engineConfig->btMirrorHost = text("btMirrorHost");
  engineConfig->resourceServiceKey = text("resourceServiceKey");
  engineConfig->magnetReplyKey = text("magnetReplyKey");
  engineConfig->netdiskDownloadDomain = text("netdiskDownloadDomain");
  engineConfig->netdiskUserAgent = text("netdiskUserAgent");
  engineConfig->ipv6ProbeAddress = text("ipv6ProbeAddress");
  engineConfig->ipv4ProbeAddress = text("ipv4ProbeAddress");
  engineConfig->ovexServerAddress = text("ovexServerAddress");
  engineConfig->ovexPartnerHost = text("ovexPartnerHost");
  // Ports; a missing or unreadable value keeps the engine's default.
  auto port = [&config](const char* key, int* out) {
    // Text that is no number leaves ok false, and "70000" parses but is above 65535; in both cases
    // *out is untouched. 0 is accepted.
    bool ok = false;
    int value = config.getValue("Engine", key).toInt(&ok);
    if (ok && value >= 0 && value <= 65535) *out = value;
  };
  port("ovexServerBPort", &engineConfig->ovexServerBPort);
  port("ovexServerAPort", &engineConfig->ovexServerAPort);
  port("ovexBindPort", &engineConfig->ovexBindPort);
  engineConfig->ovexBindAddress = text("ovexBindAddress");
  // The network's scrambling tables as hexadecimal text (2048 digits each) and its
  // checksum start value (decimal, or hexadecimal with 0x).
  engineConfig->ovexInnerTable = QByteArray::fromHex(QByteArray::fromStdString(text("ovexInnerTable"))).toStdString();
  engineConfig->ovexOuterTable = QByteArray::fromHex(QByteArray::fromStdString(text("ovexOuterTable"))).toStdString();
  bool startOk = false;
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while a leading zero
  // means octal, so "010" gives 8.
  uint start = QString::fromStdString(text("ovexChecksumStart")).toUInt(&startOk, 0);
  if (startOk) engineConfig->ovexChecksumStart = start;
  // Seconds an http source may fail without sending a byte before it is given up.
  bool valid = false;
  qlonglong giveUp = config.getValue("Engine", "httpGiveUpSeconds").toLongLong(&valid);
  if (valid && giveUp > 0) engineConfig->httpGiveUpSeconds = giveUp;
  // Comma-separated, in the order of the built-in tracker list; empty entries are left out.
  QStringList hosts = config.getValue("Engine", "builtinTrackerHosts").toString().split(',');
  // The list has a fixed 24 places and split keeps empty parts, so each host stays at its
  // position: "a,,c" fills places 0 and 2 and leaves place 1 empty. Hosts after the 24th are
  // ignored.
  engineConfig->builtinTrackerHosts.assign(24, std::string());
  for (int i = 0; i < hosts.size() && i < 24; ++i)
    engineConfig->builtinTrackerHosts[i] = hosts[i].trimmed().toStdString();
  QStringList hosts6 = config.getValue("Engine", "builtinIpv6TrackerHosts").toString().split(',');
  engineConfig->builtinIpv6TrackerHosts.assign(4, std::string());
  for (int i = 0; i < hosts6.size() && i < 4; ++i)
    engineConfig->builtinIpv6TrackerHosts[i] = hosts6[i].trimmed().toStdString();
  // The TCP port BitTorrent peers connect to (0: any free port); absent, the default.
  bool isNumber = false;
  int listenPort = config.getValue("Engine", "btListenPort").toInt(&isNumber);
  if (isNumber && listenPort >= 0 && listenPort <= 65535) engineConfig->btListenPort = listenPort;
  // The DHT's UDP port (0: any free port), its extra bootstrap nodes ("host:port",
  // comma-separated; none by default) and the UPnP gateway's description address.
  int dhtPort = config.getValue("Engine", "dhtPort").toInt(&isNumber);
  // toInt has set isNumber anew for this value, so the result for the listening port does not
  // carry over.
  if (isNumber && dhtPort >= 0 && dhtPort <= 65535) engineConfig->dhtPort = dhtPort;
  // Emptied first, so that reading the settings again does not add the same nodes twice.
  engineConfig->dhtBootstrapNodes.clear();
  for (const QString& node : config.getValue("Engine", "dhtBootstrapNodes").toString().split(',', Qt::SkipEmptyParts))
    if (!node.trimmed().isEmpty()) engineConfig->dhtBootstrapNodes.push_back(node.trimmed().toStdString());
  engineConfig->upnpRootDescriptionUrl = text("upnpRootDescriptionUrl");
}

// The order matters: settings, stored list, scheduler, unfinished downloads, and the poll timer
// last. startTimer needs a thread with a Qt event loop.
void DownloadService::init() {
  readEngineSettings();

  loadSetting();
  // Only a folder still empty after loadSetting is replaced, first by the one given before init,
  // then by the system default.
  if (basePath.empty()) basePath = defaultBasePath.empty() ? defaultDownloadFolder() : defaultBasePath;
  loadDownloadItems();
  loadSubDownloadItems();

  scheduler.start(QThread::InheritPriority);

  // Copies of what the add methods need. They lock itemsLock themselves and a shared_mutex is not
  // recursive, so calling them inside the loop over items would deadlock.
  struct ReAdd {
    std::string url;
    std::string name;
    int kind;  // 0 aria2, 1 link, 2 torrent
    std::map<std::string, std::string> headers;
    std::vector<int> indexes;
    bool isMulti;
  };
  std::vector<ReAdd> again;
  {
    std::unique_lock<std::shared_mutex> lock(itemsLock);
    for (auto& entry : items) {
      DownloadModel* record = entry.second;
      int32_t status = record->downStatus.load();
      if (status != DOWN_STATUS_RUNNING && status != DOWN_STATUS_WAITING) continue;
      // The running or waiting state comes from an earlier run. It has to be reset, because
      // addDownloadWithOptions returns at once for a running record and would never queue it.
      record->downStatus = DOWN_STATUS_STOPPED;
      if (record->isDeleted) {
        // Left running or waiting in the recycle bin by a crash: stopped, so that it
        // can be started again once recovered.
        saveDownloadItem(record);
        continue;
      }
      SERVICE_LOG("init add download:%s", record->name.c_str());
      int kind = record->isSingle ? (record->isAria2 ? 0 : 1) : 2;
      again.push_back({record->url, record->name, kind, record->headers,
                       std::vector<int>(record->selectedIndexes.begin(), record->selectedIndexes.end()),
                       record->isMulti});
    }
  }
  // The records are already in items, so the add methods find them by URL and queue them again
  // without choosing a new file name.
  for (ReAdd& add : again) {
    if (add.kind == 0)
      addDownloadWithOptions(add.url, add.name, true, add.headers);
    else if (add.kind == 1)
      addDownload(add.url, add.name);
    else
      addTorrentDownload(add.url, add.name, add.indexes, add.isMulti);
  }

  pollTimerId = startTimer(pollIntervalMs, Qt::CoarseTimer);
  // From here on setBasePath changes only the current folder and leaves defaultBasePath alone.
  initialized = true;
}

// Affects records added later; existing ones keep their own savePath. Like the option setters
// below, it changes memory only, and saveSetting is a separate call.
void DownloadService::setBasePath(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  basePath = path;
  if (!initialized) defaultBasePath = path;
}

void DownloadService::setDownCompleteNotify(bool value) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  downCompleteNotify = value;
}

void DownloadService::setAutoOpenTorrentWhenMagnetDownComplete(bool value) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  autoOpenTorrentWhenMagnetDownComplete = value;
}

void DownloadService::setCheckDownloadLink(bool value) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  checkDownloadLink = value;
}

}  // namespace nimbrel
