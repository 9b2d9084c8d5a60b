/*
 * Checks how cloud tasks and their files are read from JSON, and how a task travels inside a
 * posted event. Parsing is tolerant: a missing or mistyped value becomes a default and does not
 * fail the whole record, so the tests compare fields and expect no error result. A task embeds one
 * file, which is parsed by the same rules as a file on its own. The last tests show that a copied
 * task shares no visible state with its source.
 */
#include "qt/web/cloud_task.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "qt/ui/my_event.h"

namespace nimbrel {
namespace {

// Text that does not parse yields an empty object, so a typo in a test's JSON shows up as default
// values and not as a parse error.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

TEST(CloudTask, ReadsEveryFieldOfATask) {
  CloudTask task;
  // The total size of 5000000000 exceeds 32 bits and so shows that sizes are kept in a wider type.
  parseCloudTask(object(R"({"name":"movies","link":"https://share.example/s/1abc","pwd":"x1y2",
      "hash":"h123","isdir":true,"count":3,"dltime":-20,"totalSize":5000000000,"downSize":1024,
      "downSpeed":2048,"file":{"id":9,"status":200,"fname":"a.mkv","downloadSpeed":5,
      "downloadLength":77,"fsize":88,"down_url":"http://127.0.0.1/a","dltime":1000,
      "headers":{"User-Agent":"nb","Cookie":"c=1"}}})"),
                 task);
  EXPECT_EQ(task.name, "movies");
  EXPECT_EQ(task.link, "https://share.example/s/1abc");
  EXPECT_EQ(task.pwd, "x1y2");
  EXPECT_EQ(task.hash, "h123");
  EXPECT_TRUE(task.isdir);
  EXPECT_EQ(task.count, 3);
  EXPECT_EQ(task.dltime, -20);
  EXPECT_EQ(task.totalSize, 5000000000ull);
  EXPECT_EQ(task.downSize, 1024u);
  EXPECT_EQ(task.downSpeed, 2048);
  EXPECT_EQ(task.file.id, 9);
  EXPECT_EQ(task.file.status, 200);
  EXPECT_EQ(task.file.fname, "a.mkv");
  EXPECT_EQ(task.file.downloadSpeed, 5);
  EXPECT_EQ(task.file.downloadLength, 77u);
  EXPECT_EQ(task.file.fsize, 88u);
  EXPECT_EQ(task.file.down_url, "http://127.0.0.1/a");
  EXPECT_EQ(task.file.dltime, 1000);
  // The names come back sorted, whatever their order in the JSON.
  EXPECT_EQ(task.file.headers.keys(), (QStringList{"Cookie", "User-Agent"}));
  EXPECT_EQ(task.file.headers.value("Cookie"), "c=1");
}

TEST(CloudTask, TaskWithoutFileHasADefaultFile) {
  CloudTask task;
  // Filled in first to show that parsing a task without a file resets the old file instead of
  // keeping its values.
  task.file.id = 5;
  task.file.headers.insert("a", "b");
  parseCloudTask(object(R"({"name":"x"})"), task);
  EXPECT_EQ(task.file.id, 0);
  EXPECT_EQ(task.file.status, 0);
  EXPECT_TRUE(task.file.fname.isEmpty());
  EXPECT_EQ(task.file.fsize, 0u);
  EXPECT_TRUE(task.file.headers.isEmpty());
}

TEST(CloudTask, ConvertsOddValuesToDefaults) {
  CloudSubtask file;
  // Numbers in quotes are not converted, and 7.5 is not cut to 7. The value 4294967296 is 2^32,
  // outside the int32 range, and gives 0. A header whose value is not text keeps its name with an
  // empty value, hence two headers.
  parseCloudSubtask(object(R"({"fsize":"123","id":7.5,"status":"1","dltime":4294967296,
                               "fname":12,"headers":{"Name":"v","Number":5}})"),
                    file);
  EXPECT_EQ(file.fsize, 0u);
  EXPECT_EQ(file.id, 0);
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.dltime, 0);
  EXPECT_TRUE(file.fname.isEmpty());
  ASSERT_EQ(file.headers.size(), 2);
  EXPECT_EQ(file.headers.value("Name"), "v");
  EXPECT_TRUE(file.headers.contains("Number"));
  EXPECT_TRUE(file.headers.value("Number").isEmpty());

  CloudSubtask stringHeaders;
  parseCloudSubtask(object(R"({"headers":"Cookie: a"})"), stringHeaders);
  EXPECT_TRUE(stringHeaders.headers.isEmpty());

  CloudTask task;
  // The number 1 does not count as true for isdir, and the odd value does not stop count from
  // being read.
  parseCloudTask(object(R"({"isdir":1,"count":3})"), task);
  EXPECT_FALSE(task.isdir);
  EXPECT_EQ(task.count, 3);
}

TEST(CloudTask, ClampsNegativeAndHugeSizes) {
  // Sizes are clamped, because converting a double outside the range of uint64_t is undefined in
  // C++. Negative values give 0 and 2^64 or more gives UINT64_MAX, while 2^63 still fits exactly.
  // A fraction is cut, 12.9 to 12, unlike in the int fields.
  const struct {
    const char* json;
    uint64_t size;
  } cases[] = {
      {R"({"fsize":-1})", 0},
      {R"({"fsize":-1e300})", 0},
      {R"({"fsize":1e300})", UINT64_MAX},
      {R"({"fsize":18446744073709551616})", UINT64_MAX},
      {R"({"fsize":9223372036854775808})", 9223372036854775808ull},
      {R"({"fsize":12.9})", 12},
  };
  for (const auto& c : cases) {
    CloudSubtask file;
    parseCloudSubtask(object(c.json), file);
    EXPECT_EQ(file.fsize, c.size) << c.json;
  }
  EXPECT_EQ(cloudJsonInt32(QJsonValue(2147483647.0)), 2147483647);
  // One past the largest int32 gives 0; int fields are not clamped as sizes are.
  EXPECT_EQ(cloudJsonInt32(QJsonValue(2147483648.0)), 0);
  EXPECT_EQ(cloudJsonInt32(QJsonValue(-2147483648.0)), -2147483647 - 1);
}

TEST(CloudTask, ListsGrowByTheArrayLength) {
  QList<CloudTask> tasks;
  // The 5 is no object but still takes a place as a default task, so the list keeps the length and
  // indexes of the array.
  parseCloudTaskList(QJsonDocument::fromJson(R"([{"name":"a"}, 5, {"name":"c","count":2}])").array(), tasks);
  ASSERT_EQ(tasks.size(), 3);
  EXPECT_EQ(tasks[0].name, "a");
  EXPECT_TRUE(tasks[1].name.isEmpty());
  EXPECT_EQ(tasks[1].count, 0);
  EXPECT_EQ(tasks[2].count, 2);

  QList<CloudSubtask> files;
  parseCloudSubtaskList(QJsonDocument::fromJson(R"([{"id":1},{"id":2}])").array(), files);
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[1].id, 2);
}

TEST(CloudTask, CopiesAreIndependent) {
  CloudTask task;
  parseCloudTask(object(R"({"name":"a","file":{"headers":{"H":"1"}}})"), task);
  CloudTask copy = task;
  copy.name = "b";
  copy.file.headers.insert("H", "2");
  EXPECT_EQ(task.name, "a");
  EXPECT_EQ(task.file.headers.value("H"), "1");
}

// A posted ShowCloudTaskDetail event carries its own copy of the task: the poster's
// record may be gone before delivery.
class EventSink : public QObject {
 public:
  bool event(QEvent* event) override {
    // The type check must come before the cast, since only an event of this type is known to be a
    // MyEvent. Other events go on to QObject.
    if (event->type() == MyEvent::kType) {
      auto* myEvent = static_cast<MyEvent*>(event);
      subTypes.push_back(myEvent->subType);
      names.push_back(myEvent->cloudTask.name);
      return true;
    }
    return QObject::event(event);
  }
  std::vector<int> subTypes;
  QStringList names;
};

TEST(MyEvent, CarriesACopyOfTheCloudTask) {
  EventSink sink;
  {
    auto row = std::make_unique<CloudTask>();
    row->name = "shared folder";
    auto* event = new MyEvent(ShowCloudTaskDetail);
    event->cloudTask = *row;
    // The queue owns the event from here on, so the test must not delete it. The row is destroyed
    // before delivery, which makes the name readable later only if the event holds a copy.
    QCoreApplication::postEvent(&sink, event);
    row.reset();
  }
  EXPECT_EQ(static_cast<int>(MyEvent::kType), 1001);
  // Delivers the sink's waiting events at once, without an event loop.
  QCoreApplication::sendPostedEvents(&sink);
  ASSERT_EQ(sink.subTypes.size(), 1u);
  // Pins the numeric value of ShowCloudTaskDetail.
  EXPECT_EQ(sink.subTypes[0], 4);
  EXPECT_EQ(sink.names[0], "shared folder");
}

}  // namespace
}  // namespace nimbrel
