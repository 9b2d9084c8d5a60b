#pragma once
// The cloud side against the stand-in web service: a download service on a scripted
// engine, the web-service client pointed at the stand-in's cloud host, and a
// signed-in user.
#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QWidget>
#include <memory>
#include <vector>

#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/user_info_helper.h"
#include "qt/web/qt_app_manager.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/memory_credential_store.h"
#include "tests/support/stand_in_web_service.h"

namespace nimbrel::test {

// Stands in for the main window where only its events matter: notes every MyEvent.
class EventRecorder : public QWidget {
 public:
  struct Noted {
    int subType;
    QJsonObject json;
    CloudTask cloudTask;
  };
  std::vector<Noted> events;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == MyEvent::kType) {
      auto* posted = static_cast<MyEvent*>(event);
      events.push_back({posted->subType, posted->json, posted->cloudTask});
      return true;
    }
    return QWidget::event(event);
  }
};

class CloudFixture : public ServiceFixture {
 protected:
  static constexpr int kUid = 77;
  static constexpr const char* kToken = "tok-cloud-77";

  void SetUp() override {
    ServiceFixture::SetUp();
    makeService();
    WebServiceSettings settings;
    settings.cloudBaseUrl = QString::fromStdString(web.baseUrl());
    client = std::make_unique<QTAppManager>(settings);
    QTAppManager::setInstanceForTesting(client.get());
    user = std::make_unique<QTUserInfoHelper>(QString(), std::make_unique<MemoryCredentialStore>());
    user->fromJson(QStringLiteral(R"({"uid":%1,"token":"%2","userName":"ann"})").arg(kUid).arg(kToken));
    QTUserInfoHelper::setInstanceForTesting(user.get());
    web.cloud().setUser(kUid, kToken);
  }
  void TearDown() override {
    QTUserInfoHelper::setInstanceForTesting(nullptr);
    QTAppManager::setInstanceForTesting(nullptr);
    ServiceFixture::TearDown();
  }

  // Waits until every request sent has been answered.
  bool waitAnswered() { return qtWaitFor([&] { return client->pendingRequests() == 0; }); }
  std::vector<StandInWebService::Request> requestsTo(const std::string& path) { return web.requestsTo(path); }
  static StandInCloudHost::File cloudFile(const std::string& fsId, const std::string& name, size_t size, int status = 200) {
    return {fsId, name, std::string(size, static_cast<char>('a' + fsId.size() % 26)), status};
  }

  StandInWebService web{"forum-req-key-16", "forum-rep-key-16"};
  std::unique_ptr<QTAppManager> client;
  std::unique_ptr<QTUserInfoHelper> user;
};

}  // namespace nimbrel::test
