// UPnP port forwarding: the state machine and its timer rule with a scripted
// gateway, and miniupnpc against a stand-in gateway (root description and SOAP
// control over HTTP on loopback) reached through the root description setting,
// so no SSDP is ever sent.
#include <event2/event.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/portforwarding/port_forwarding.h"
#include "engine/portforwarding/upnp.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;

// A gateway that answers from a script and logs every call.
struct Script {
  // Only 1 counts as a gateway found. Any other value is still returned to the caller but leaves
  // the backend without a control URL.
  int discoverResult = 1;
  std::map<std::string, int> addResult;  // protocol -> result (0 by default)
  // Presence is the stored value, not the existence of the key: looking up an unknown mapping
  // below inserts it as false.
  std::map<std::string, bool> present;   // "port/protocol" mapped on the gateway
  std::vector<std::string> calls;
};

// Everything a test sets or reads lives in the Script, because the fixture's factory makes a new
// backend on every call and the answers and call log have to outlast it. Only the discovery
// outcome belongs to the single backend.
class ScriptedBackend : public UpnpBackend {
 public:
  explicit ScriptedBackend(Script* script) : script(script) {}
  int discover(int timeoutMs) override {
    script->calls.push_back("discover " + std::to_string(timeoutMs));
    found = script->discoverResult == 1;
    return script->discoverResult;
  }
  bool hasControlUrl() const override { return found; }
  // An address from the documentation range. It comes back as the client in the expected "add"
  // lines, which shows that the mapping is made for the address the backend reports.
  std::string lanAddress() const override { return "192.0.2.7"; }
  int getSpecificPortMapping(const char* port, const char* protocol) override {
    script->calls.push_back(std::string("get ") + port + " " + protocol);
    return script->present[std::string(port) + "/" + protocol] ? 0 : 714;
  }
  int addPortMapping(const char* external, const char* internal, const char* client, const char* description,
                     const char* protocol) override {
    script->calls.push_back(std::string("add ") + external + " " + internal + " " + client + " [" + description +
                            "] " + protocol);
    // A protocol without an entry succeeds. With only addResult["TCP"] = 718, the TCP call returns
    // 718 and the UDP call returns 0.
    int result = script->addResult.count(protocol) ? script->addResult[protocol] : 0;
    // Only a successful add is remembered, so a later "get" finds exactly the mappings that were
    // accepted and not deleted or dropped since.
    if (result == 0) script->present[std::string(external) + "/" + protocol] = true;
    return result;
  }
  int deletePortMapping(const char* port, const char* protocol) override {
    script->calls.push_back(std::string("delete ") + port + " " + protocol);
    script->present.erase(std::string(port) + "/" + protocol);
    return 0;
  }
  void release() override { script->calls.push_back("release"); }

 private:
  Script* script;
  bool found = false;
};

class PortForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = event_base_new();
    // Both callbacks capture the fixture and read it when called, so a test can assign port and
    // then announce the change. The second one builds a fresh backend each time over the same
    // script.
    forwarding = std::make_unique<PortForwarding>(
        base, [this] { return port; }, [this] { return std::make_unique<ScriptedBackend>(&script); });
  }
  void TearDown() override {
    // The forwarding object was given the event base, so it has to go before the base is freed.
    // The script is still alive here for any calls made during destruction.
    forwarding.reset();
    event_base_free(base);
  }
  std::vector<std::string> takeCalls() {
    // Swapping empties the log, so each comparison covers only the calls since the previous one.
    std::vector<std::string> calls;
    calls.swap(script.calls);
    return calls;
  }

  event_base* base = nullptr;
  Script script;
  int port = 43342;
  std::unique_ptr<PortForwarding> forwarding;
};

TEST_F(PortForwardingTest, AFailedDiscoveryIsAnErrorWithPulsesEveryMinute) {
  script.discoverResult = 0;
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_UNMAPPED);
  forwarding->setEnabled(true);
  // Enabling alone does not contact the gateway; it only sets the delay to the first pulse.
  // firePulse then runs that pulse directly, without waiting or running the event loop.
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(333)) << "first pulse soon";
  forwarding->firePulse();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"discover 2000"}));
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_ERROR);
  EXPECT_EQ(forwarding->upnp()->getState(), TR_UPNP_ERR);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(60000));
  // Discovery is tried once per handle: later pulses change nothing.
  script.discoverResult = 1;
  forwarding->firePulse();
  // The script would now report a gateway, so an empty log shows that discovery was not repeated,
  // rather than repeated and failed again.
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(60000));
  // Disabled and enabled again: a new handle, a new discovery.
  forwarding->setEnabled(false);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(0));
  forwarding->setEnabled(true);
  forwarding->firePulse();
  // Reaching the mapped state needs the changed discoverResult to have been read, which happens
  // only if enabling again led to another discovery.
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
}

TEST_F(PortForwardingTest, AMappedPortIsCheckedEveryTwentyMinutesAndAddedAgainWhenDropped) {
  forwarding->setEnabled(true);
  forwarding->firePulse();
  // The order is part of the expectation: one discovery, then TCP before UDP. External and
  // internal port are the same number.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "discover 2000",
                             "add 43342 43342 192.0.2.7 [Transmission at 43342] TCP",
                             "add 43342 43342 192.0.2.7 [Transmission at 43342] UDP",
                         }));
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(1200000));
  forwarding->firePulse();
  // No "discover" and no "add" here: a check that finds both mappings leaves them alone and keeps
  // using the gateway already found.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"get 43342 TCP", "get 43342 UDP"}));
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
  // The gateway forgot the UDP mapping: found by the check, added again at once.
  script.present.erase("43342/UDP");
  forwarding->firePulse();
  // One missing protocol is enough to add both again, although the TCP lookup still succeeded. All
  // four calls belong to a single pulse, so the port does not stay unmapped until the next check.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "get 43342 TCP",
                             "get 43342 UDP",
                             "add 43342 43342 192.0.2.7 [Transmission at 43342] TCP",
                             "add 43342 43342 192.0.2.7 [Transmission at 43342] UDP",
                         }));
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
}

TEST_F(PortForwardingTest, APortChangeDeletesTheOldMappingThenAddsTheNewOne) {
  forwarding->setEnabled(true);
  forwarding->firePulse();
  // Discards the calls of the first mapping so that the next comparison starts at the port change.
  takeCalls();
  port = 50000;
  // The change takes effect inside this call, with no pulse fired by the test. The old port must
  // still be known at that point, since the deletes name 43342 while the callback already returns
  // 50000.
  forwarding->onPortChanged();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "delete 43342 TCP",
                             "delete 43342 UDP",
                             "add 50000 50000 192.0.2.7 [Transmission at 50000] TCP",
                             "add 50000 50000 192.0.2.7 [Transmission at 50000] UDP",
                         }));
  EXPECT_EQ(forwarding->upnp()->getPort(), 50000);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(1200000));
  // Disabling removes the mapping and releases the gateway.
  forwarding->setEnabled(false);
  // The release has to come last, because the deletes still need the gateway that it gives up.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"delete 50000 TCP", "delete 50000 UDP", "release"}));
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_UNMAPPED);
  EXPECT_FALSE(forwarding->isEnabled());
}

TEST_F(PortForwardingTest, EitherProtocolCountsAndNeitherIsAnError) {
  // First round: TCP is refused with 718 and UDP gets the default 0, so one of two mappings
  // succeeds and the status is mapped.
  script.addResult["TCP"] = 718;
  forwarding->setEnabled(true);
  forwarding->firePulse();
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
  forwarding->setEnabled(false);
  // The TCP refusal is still in the script, so in the second round both protocols fail. Disabling
  // in between makes that round start from a new handle instead of a mapped one.
  script.addResult["UDP"] = 718;
  forwarding->setEnabled(true);
  forwarding->firePulse();
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_ERROR);
  // With neither protocol mapped no port is held, which reads as -1, and the delay is the
  // one-minute error delay rather than the twenty-minute check.
  EXPECT_EQ(forwarding->upnp()->getPort(), -1);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(60000));
}

TEST_F(PortForwardingTest, TheTimerPulsesOnTheLoop) {
  // Shortens the real waiting time: the first pulse, nominally after 333 ms, comes after about 3
  // ms. nextDelay still reports the unscaled value, as the last expectation shows. Set before
  // enabling so that the first delay is already scaled.
  forwarding->setDelayScale(0.01);
  forwarding->setEnabled(true);
  auto end = std::chrono::steady_clock::now() + milliseconds(5000);
  // Each round handles the events that are ready and then looks at the status again. The
  // five-second limit makes a pulse that never maps end in a failed expectation below.
  while (forwarding->getStatus() != UPNP_STATUS_MAPPED && std::chrono::steady_clock::now() < end)
    event_base_loop(base, EVLOOP_ONCE);
  EXPECT_EQ(forwarding->getStatus(), UPNP_STATUS_MAPPED);
  EXPECT_EQ(forwarding->nextDelay(), milliseconds(1200000));
}

// ---- miniupnpc against a stand-in gateway --------------------------------------

std::string field(const std::string& body, const std::string& name) {
  // A plain text search, not an XML parser: it finds the first element with exactly this tag,
  // without attributes or a namespace prefix. A missing element, an unclosed one and an empty one
  // all give an empty string.
  size_t open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // Skips the tag name and its two angle brackets: for NewProtocol that is 11 + 2 = 13 characters.
  open += name.size() + 2;
  size_t close = body.find("</" + name + ">", open);
  return close == std::string::npos ? "" : body.substr(open, close - open);
}

// Root description and WANIPConnection control of a gateway, on 127.0.0.1.
class StandInGateway {
 public:
  // Handlers are registered before the server thread starts, and the port is bound here rather
  // than in the thread, so url() is valid as soon as the constructor returns. Of the two control
  // URLs in the description only /ctl/IPConn has a handler.
  StandInGateway() {
    server.Get("/rootDesc.xml", [](const httplib::Request&, httplib::Response& out) {
      out.set_content(
          "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
          "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>"
          "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
          "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
          "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service>"
          "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
          "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
          "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>"
          "</serviceList></device></root>",
          "text/xml");
    });
    server.Post("/ctl/IPConn", [this](const httplib::Request& in, httplib::Response& out) { control(in, out); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~StandInGateway() {
    // Stopping makes the listen call return, which lets the join finish. The thread uses the
    // server, so it must have ended before the members are destroyed.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml"; }
  std::vector<std::string> log() {
    // Requests are handled on the server's threads while the test reads from its own, so the list
    // is copied under the lock and the caller gets a snapshot.
    std::lock_guard<std::mutex> guard(lock);
    return actions;
  }
  std::map<std::string, std::string> mappings() {
    std::lock_guard<std::mutex> guard(lock);
    return table;
  }

 private:
  void control(const httplib::Request& in, httplib::Response& out) {
    std::string action = in.get_header_value("SOAPAction");
    // Reduces a header such as "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping",
    // quotes included, to AddPortMapping. Without a '#' the position wraps to 0 and the whole
    // value is kept.
    action = action.substr(action.find('#') + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    std::string key = field(in.body, "NewExternalPort") + "/" + field(in.body, "NewProtocol");
    std::lock_guard<std::mutex> guard(lock);
    // Logged before the action is looked at, so refused and unknown actions show up too. A test
    // that compares the whole log therefore also proves that nothing else was asked.
    actions.push_back(action + " " + key);
    std::string reply;
    if (action == "AddPortMapping") {
      // Adding an existing key replaces its entry. The client comes first because the lookup below
      // takes everything up to the first space as the address.
      table[key] = field(in.body, "NewInternalClient") + " " + field(in.body, "NewPortMappingDescription");
    } else if (action == "DeletePortMapping") {
      table.erase(key);
    } else if (action == "GetSpecificPortMappingEntry") {
      auto it = table.find(key);
      if (it == table.end()) return fault(out, 714);
      // The table does not store the internal port, so the reply repeats the external one from the
      // request.
      reply = "<NewInternalPort>" + field(in.body, "NewExternalPort") + "</NewInternalPort><NewInternalClient>" +
              it->second.substr(0, it->second.find(' ')) +
              "</NewInternalClient><NewEnabled>1</NewEnabled><NewLeaseDuration>0</NewLeaseDuration>";
    } else {
      return fault(out, 401);
    }
    // The response element is named after the action, as SOAP clients of this service expect. For
    // adding and deleting it stays empty.
    out.set_content("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                    "<s:Body><u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
                        reply + "</u:" + action + "Response></s:Body></s:Envelope>",
                    "text/xml");
  }
  static void fault(httplib::Response& out, int code) {
    // UPnP reports a failed action as HTTP 500 with the error code inside a SOAP fault; the caller
    // needs that body to tell one refusal from another.
    out.status = 500;
    out.set_content("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                    "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) +
                        "</errorCode><errorDescription>error</errorDescription></UPnPError></detail></s:Fault>"
                        "</s:Body></s:Envelope>",
                    "text/xml");
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards actions and table, which the server's threads write and the test reads.
  std::mutex lock;
  std::vector<std::string> actions;
  std::map<std::string, std::string> table;  // "port/protocol" -> "client description"
};

TEST(UpnpGatewayTest, MiniupnpcMapsChecksAndRemovesThePortOnAStandInGateway) {
  set_loopback_only(true);
  StandInGateway gateway;
  // Has to be set before the forwarding object looks for a gateway, since this URL is what
  // replaces the search on the network.
  EngineConfig::getInstance()->upnpRootDescriptionUrl = gateway.url();
  event_base* base = event_base_new();
  int port = 43342;
  {
    // Without a backend factory the object uses the real one. The inner scope ends its life before
    // the log is compared and the base freed, so calls made during destruction would be seen as
    // well.
    PortForwarding forwarding(base, [&] { return port; });  // miniupnpc, from the setting
    forwarding.setEnabled(true);
    forwarding.firePulse();
    ASSERT_EQ(forwarding.getStatus(), UPNP_STATUS_MAPPED) << testing::PrintToString(gateway.log());
    EXPECT_EQ(gateway.mappings(), (std::map<std::string, std::string>{
                                      {"43342/TCP", "127.0.0.1 Transmission at 43342"},
                                      {"43342/UDP", "127.0.0.1 Transmission at 43342"},
                                  }));
    forwarding.firePulse();  // the check
    port = 43343;
    forwarding.onPortChanged();
    forwarding.setEnabled(false);
    EXPECT_EQ(forwarding.getStatus(), UPNP_STATUS_UNMAPPED);
  }
  // The whole conversation in order: first mapping, check, move to 43343, removal. Fetching the
  // root description is not listed, because only control requests are logged.
  EXPECT_EQ(gateway.log(), (std::vector<std::string>{
                               "AddPortMapping 43342/TCP",
                               "AddPortMapping 43342/UDP",
                               "GetSpecificPortMappingEntry 43342/TCP",
                               "GetSpecificPortMappingEntry 43342/UDP",
                               "DeletePortMapping 43342/TCP",
                               "DeletePortMapping 43342/UDP",
                               "AddPortMapping 43343/TCP",
                               "AddPortMapping 43343/UDP",
                               "DeletePortMapping 43343/TCP",
                               "DeletePortMapping 43343/UDP",
                           }));
  EXPECT_TRUE(gateway.mappings().empty());
  event_base_free(base);
  // The setting belongs to the whole process and would otherwise keep pointing at a gateway that
  // is gone after this test.
  EngineConfig::getInstance()->upnpRootDescriptionUrl.clear();
}

TEST(UpnpGatewayTest, UnderTheLoopbackSwitchNoGatewayOffLoopbackIsContacted) {
  set_loopback_only(true);
  for (const char* url : {"", "http://192.0.2.1:5000/rootDesc.xml", "http://gateway.invalid/rootDesc.xml"}) {
    // A new handle for each URL, so an error left by the previous one cannot be mistaken for this
    // one's result.
    Upnp upnp(make_miniupnpc_backend(url));
    EXPECT_EQ(upnp.pulse(43342, true, false), UPNP_STATUS_ERROR) << url;
    EXPECT_EQ(upnp.getState(), TR_UPNP_ERR) << url;
  }
}

}  // namespace
}  // namespace nimbrel
