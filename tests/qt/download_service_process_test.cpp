// Restart behaviour in real processes, through the headless service driver.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <algorithm>
#include <random>

#include "engine/common/state_tables.h"
#include "tests/support/bt_peers.h"
#include "tests/support/qt/torrent_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Runs the service in a child process and talks to it line by line: a command goes to its standard
// input and the answer is read back from its standard output. The tests start several such
// processes one after another on the same temporary home, so a later process knows only what an
// earlier one left on disk. Commands start with init, and a process is ended by quit, crash or
// kill before the next one opens the same data. Between two processes some tests read or damage
// the database files directly.
class Driver {
 public:
  // Home, configuration and data folders all point into the temporary home, which keeps the child
  // off the user's own data and lets a second Driver on the same home find the first one's
  // records. Standard error is dropped, so log output cannot mix with the answers.
  Driver(const TempDir& home, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.file(".config")));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(home.file(".local/share")));
    environment.insert("NIMBREL_DATA_DIR", QString::fromStdString(home.file("data")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QCoreApplication::applicationDirPath() + "/nimbrel_service_driver", arguments);
    // Kept as a flag because a fatal gtest assertion cannot be used in a constructor. A test that
    // does not check it still stops at init, whose answer is then empty instead of "ok".
    started = process.waitForStarted(10000);
  }
  // A failed ASSERT returns from the test early, so a child may still be running here. Declare the
  // TempDir before the Driver: it is then destroyed after the child is gone.
  ~Driver() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }

  // Sends one command and returns the answer lines (up to "end" for list).
  std::vector<std::string> send(const std::string& command, int timeoutMs = 20000) {
    process.write((command + "\n").c_str());
    process.waitForBytesWritten(5000);
    std::vector<std::string> lines;
    // These two commands answer with a varying number of lines closed by "end"; the others are
    // taken to answer with one line.
    bool many = command == "list" || command == "damaged";
    while (true) {
      // Data may arrive with half a line, so it waits until a whole line is buffered. The timeout
      // counts for each wait, not for the whole answer; when it runs out or the child exits, the
      // lines read so far are returned, possibly none.
      while (!process.canReadLine())
        if (!process.waitForReadyRead(timeoutMs)) return lines;
      std::string line = process.readLine().trimmed().toStdString();
      lines.push_back(line);
      if (!many || line == "end") return lines;
    }
  }
  // No answer becomes an empty string, so comparing with "ok" fails cleanly instead of indexing an
  // empty vector.
  std::string one(const std::string& command) {
    auto lines = send(command);
    return lines.empty() ? "" : lines[0];
  }
  // Sends nothing itself: the child must already have been told to quit or crash, otherwise this
  // waits the full 20 seconds and the exit code means nothing.
  int finish() {
    process.waitForFinished(20000);
    return process.exitCode();
  }
  // The child gets no chance to save or close anything. Waiting for its end matters, since the
  // next Driver opens the same files.
  void kill() {
    process.kill();
    process.waitForFinished(10000);
  }

  bool started = false;
  QProcess process;
};

const std::string kLink = "http://127.0.0.1:1/file.bin";

// Splits an answer into fields: "item <link> 2 1000 1000 0" gives six, with the status at index 2
// and the downloaded bytes at index 3. A space inside the link would shift them.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> parts;
  for (const QString& part : QString::fromStdString(line).split(' ', Qt::SkipEmptyParts)) parts.push_back(part.toStdString());
  return parts;
}

TEST(ServiceProcessTest, RecordRunningAtAKillIsQueuedAgainAndFinishesAfterRestart) {
  TempDir home;
  {
    Driver first(home, {"--complete-after", "0"});
    ASSERT_TRUE(first.started);
    ASSERT_EQ(first.one("init " + home.file("down")), "ok");
    ASSERT_EQ(first.one("add " + kLink + " file.bin"), "ok");
    ASSERT_EQ(first.one("wait " + kLink + " 1 10000"), "ok");
    // The next process sees only what reached the disk, so the sync has to come before the crash.
    ASSERT_EQ(first.one("sync"), "ok");
    // The answer is ignored, as the process is expected to die; exit code 3 then tells this end
    // from a normal quit, which gives 0.
    first.send("crash", 2000);
    EXPECT_EQ(first.finish(), 3);
  }
  Driver second(home, {"--complete-after", "2"});
  ASSERT_EQ(second.one("init " + home.file("down")), "ok");
  // No add was sent to this process, so the record can reach status 2 only if init queued it
  // again.
  ASSERT_EQ(second.one("wait " + kLink + " 2 20000"), "ok");
  auto list = second.send("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "item " + kLink + " 2 1000 1000 0");
  EXPECT_EQ(second.one("quit"), "ok");
  EXPECT_EQ(second.finish(), 0);
}

TEST(ServiceProcessTest, CleanQuitQueuesNothingAgain) {
  TempDir home;
  {
    Driver first(home, {"--complete-after", "0"});
    ASSERT_EQ(first.one("init " + home.file("down")), "ok");
    ASSERT_EQ(first.one("add " + kLink + " file.bin"), "ok");
    ASSERT_EQ(first.one("wait " + kLink + " 1 10000"), "ok");
    ASSERT_EQ(first.one("quit"), "ok");
    EXPECT_EQ(first.finish(), 0);
  }
  Driver second(home, {"--complete-after", "1"});
  ASSERT_EQ(second.one("init " + home.file("down")), "ok");
  // Here "timeout" is the wanted answer: status 1 must not show up within 300 ms. The list then
  // proves that the record is still there, at status 0, and was not simply lost.
  EXPECT_EQ(second.one("wait " + kLink + " 1 300"), "timeout");
  auto list = second.send("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "item " + kLink + " 0 0 0 0");
}

// The settings row is replaced in one transaction: killing the process while it
// saves settings leaves one of the saved folders, never the default.
TEST(ServiceProcessTest, SettingsSurviveAKillAtAnyMoment) {
  TempDir home;
  const std::string a = home.file("folder-a");
  const std::string b = home.file("folder-b");
  std::mt19937 random(7);
  {
    Driver setup(home, {});
    ASSERT_EQ(setup.one("init " + home.file("down")), "ok");
    // Saving folder a first means that a kill before the loop's first write also leaves one of the
    // two accepted folders; anything else shows a lost row.
    ASSERT_EQ(setup.one("setting " + a), "ok");
    ASSERT_EQ(setup.one("quit"), "ok");
    setup.finish();
  }
  for (int round = 0; round < 6; ++round) {
    {
      Driver busy(home, {});
      ASSERT_EQ(busy.one("init " + home.file("down")), "ok");
      ASSERT_EQ(busy.one("settings-loop " + a + " " + b + " 3000"), "ok");
      // Kills 0 to 39 ms after the answer. The seed fixes the sequence of delays, though not the
      // exact write that the kill hits.
      QThread::msleep(random() % 40);
      busy.kill();
    }
    Driver check(home, {});
    ASSERT_EQ(check.one("init " + home.file("down")), "ok");
    std::string folder = check.one("basepath");
    EXPECT_TRUE(folder == "basepath " + a || folder == "basepath " + b) << round << ": " << folder;
    check.kill();
  }
}

// The same seed gives the same bytes on each run, so a damaged form that fails can be reproduced.
std::string randomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The ASSERT leaves only this helper; the caller goes on with the failure recorded. Truncating is
// needed for the form that is shorter than the file it replaces.
void writeBytes(const std::string& path, const std::string& bytes) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// The first page of the key index of table in the database at path (0: none).
int keyIndexPage(const std::string& path, const std::string& table) {
  int page = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    // SQLite gives the index it creates for a key this name, and dbstat lists the pages of each
    // tree. If dbstat is not built in, the prepare fails and the result stays 0; if no such index
    // exists, min() yields null, which also reads as 0.
    const std::string sql = "select min(pageno) from dbstat where name='sqlite_autoindex_" + table + "_1';";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) == SQLITE_OK && sqlite3_step(select) == SQLITE_ROW)
      page = sqlite3_column_int(select, 0);
    sqlite3_finalize(select);
  }
  // A failed open can still hand back a handle, so the close stands outside the success branch.
  sqlite3_close(db);
  return page;
}

// A database that can no longer be read is kept aside under a dated name, the user is
// told once, with the number of records that could still be read, and those records
// are kept; what is added afterwards survives the next restart. The engine's state
// database is looked at first, so that the service's is never seeded from a damaged one.
TEST(ServiceProcessTest, ADamagedDatabaseIsKeptAsideWithTheRecordsThatCanStillBeRead) {
  // Each damage function takes the whole file and returns the bytes to write in its place. The
  // first 100 bytes are SQLite's header, and offset 4096 is the start of page 2 with pages of 4096
  // bytes.
  const struct {
    const char* form;
    std::string (*damage)(std::string bytes, int indexPage);
    int rescued;  // -1: as many as could be read, whatever that is
  } forms[] = {
      {"random bytes", [](std::string bytes, int) { return randomBytes(bytes.size(), 1); }, 0},
      {"random header", [](std::string bytes, int) { return bytes.replace(0, 100, randomBytes(100, 2)); }, 0},
      {"malformed page", [](std::string bytes, int) { return bytes.replace(4096, 512, randomBytes(512, 3)); }, -1},
      {"cut to half", [](std::string bytes, int) { return bytes.substr(0, bytes.size() / 2); }, -1},
      {"a page of the key index",
       [](std::string bytes, int page) {
         // Pages count from 1, so page 3 starts at byte 8192. Only the index is ruined: the rows
         // lie in the table's own pages, which is why all 16 are expected back.
         return bytes.replace(static_cast<size_t>(page - 1) * 4096, 4096, randomBytes(4096, 4));
       },
       16},
  };
  for (const char* file : {"nimbrel_download_pc.db", "nimbrel_download.db"}) {
    const bool taskList = std::string(file) == "nimbrel_download_pc.db";
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(file) + ", " + form.form);
      TempDir home;
      const std::string data = home.file("data");
      const std::string path = data + "/" + file;
      // The long tail makes each link about 328 bytes; 16 of them exceed one 4096-byte page, so
      // the data spreads over several pages.
      auto link = [](int i) { return "http://127.0.0.1:1/folder/" + std::to_string(i) + "/" + std::string(300, 'x'); };
      auto statePath = [](int i) { return "/down/file" + std::to_string(i); };
      if (taskList) {
        Driver first(home, {});
        ASSERT_EQ(first.one("init " + home.file("down")), "ok");
        for (int i = 0; i < 16; ++i) ASSERT_EQ(first.one("add " + link(i) + " f" + std::to_string(i)), "ok");
        ASSERT_EQ(first.one("quit"), "ok");
        first.finish();
      } else {
        QDir().mkpath(QString::fromStdString(data));
        const std::string bits(600, '\x5a');
        for (int i = 0; i < 16; ++i)
          ASSERT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>(bits.data()), 600, 0, statePath(i), path), 0);
      }
      const int indexPage = keyIndexPage(path, taskList ? "DOWNLOAD_ITEMS" : "DOWNLOAD_BITFIELD");
      // Page 0 would make the offset above wrap around, and page 1 holds the header, which is
      // another form's case.
      ASSERT_GT(indexPage, 1);
      const std::string damaged = form.damage(readFile(path), indexPage);
      ASSERT_GT(damaged.size(), 4096u);
      writeBytes(path, damaged);

      // Stays -1 if the kept line is missing or does not match, so the comparison with the records
      // found fails at the end too.
      long long rescued = -1;
      {
        Driver second(home, {});
        ASSERT_EQ(second.one("init " + home.file("down")), "ok");
        auto kept = second.send("damaged");
        EXPECT_EQ(kept.size(), 2u);
        if (kept.size() == 2) {
          const std::string stem = std::string(file).substr(0, std::string(file).size() - 3);
          // Group 1 is the path of the kept file and group 2 the number of records read. The path
          // is escaped because its dots would otherwise match other characters.
          const QRegularExpression name("^kept (" +
                                        QRegularExpression::escape(QString::fromStdString(data + "/" + stem)) +
                                        "-damaged-\\d{8}-\\d{6}\\.db) (\\d+)$");
          const QRegularExpressionMatch match = name.match(QString::fromStdString(kept[0]));
          EXPECT_TRUE(match.hasMatch()) << kept[0];
          // The file set aside must be the damaged one unchanged, not a repaired copy.
          EXPECT_EQ(readFile(match.captured(1).toStdString()), damaged);
          rescued = match.captured(2).toLongLong();
          if (form.rescued >= 0) {
            EXPECT_EQ(rescued, form.rescued);
          }
        }
        EXPECT_EQ(second.send("damaged"), std::vector<std::string>{"end"});  // told once
        ASSERT_EQ(second.one("add http://127.0.0.1:1/after.bin after.bin"), "ok");
        ASSERT_EQ(second.one("quit"), "ok");
        EXPECT_EQ(second.finish(), 0);
      }
      // The records carried over are there, each as it was.
      long long found = 0;
      // The engine's state is read straight from its database, while no driver process runs. Each
      // record counts only if all its 600 bytes are as saved.
      if (!taskList) {
        for (int i = 0; i < 16; ++i) {
          SavedPieceState state;
          found += db_load_piece_state(&state, statePath(i), path) == 1 && state.bits == std::string(600, '\x5a');
        }
      }
      Driver third(home, {});
      ASSERT_EQ(third.one("init " + home.file("down")), "ok");
      EXPECT_EQ(third.send("damaged"), std::vector<std::string>{"end"});
      auto list = third.send("list");
      EXPECT_NE(std::find(list.begin(), list.end(), "item http://127.0.0.1:1/after.bin 0 0 0 0"), list.end());
      if (taskList) {
        for (int i = 0; i < 16; ++i)
          found += std::find(list.begin(), list.end(), "item " + link(i) + " 0 0 0 0") != list.end();
      }
      // This also checks the forms marked -1: whatever number the user was told must equal the
      // records really there. The record added after the damage is not among the 16 counted.
      EXPECT_EQ(found, rescued);
      ASSERT_EQ(third.one("quit"), "ok");
    }
  }
}

// A torrent record through the real service and engine in two processes: the
// download stopped midway goes on in its own file after the restart (its saved state
// names that file), and ends as the torrent's bytes.
TEST(ServiceProcessTest, ATorrentStoppedMidwayGoesOnInItsOwnFileAfterARestart) {
  TempDir home, seed;
  const std::string data = home.file("data");
  QDir().mkpath(QString::fromStdString(data));
  // The port is fixed in Config.ini before the first start, because the seeder dials the service
  // and must know where it listens, in both processes.
  const int listenPort = freePortOn("127.0.0.1");
  {
    QFile config(QString::fromStdString(data + "/Config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(("[Engine]\nbtListenPort=" + std::to_string(listenPort) + "\ndhtPort=0\n").c_str());
  }
  const std::string source = writeRandomFile(seed.file("movie.bin"), 6 * 1000 * 1000 + 11, 61);
  const std::string torrent = mktorrentOf(seed, "movie.bin");
  const std::string target = home.file("down") + "/movie.bin";
  auto seeder = [&](int uploadLimit) {
    LibtorrentPeer::Options options = LibtorrentPeer::seeder(torrent, seed.path(), "127.0.0.2");
    options.connect = {"127.0.0.1:" + std::to_string(listenPort)};
    options.uploadLimit = uploadLimit;
    return std::make_unique<LibtorrentPeer>(options);
  };
  // Gives -1 unless the list is exactly one item and "end", so a wait for more than 0 simply goes
  // on.
  auto downloaded = [](Driver& driver) {
    auto list = driver.send("list");
    return list.size() == 2 ? std::stoll(words(list[0])[3]) : -1;
  };
  {
    Driver first(home, {"--engine", "real"});
    ASSERT_EQ(first.one("init " + home.file("down")), "ok");
    ASSERT_EQ(first.one("torrent " + torrent + " movie.bin"), "ok");
    ASSERT_EQ(first.one("wait " + torrent + " 1 10000"), "ok");
    // The seeder connects from its side, so it is created only once the service accepts
    // connections.
    ASSERT_TRUE(waitFor([&] { return acceptsConnections("127.0.0.1", listenPort); }));
    // The upload limit keeps the 6,000,011 bytes from arriving before the quit, which is sent as
    // soon as the first bytes are counted.
    auto slow = seeder(512 * 1024);
    ASSERT_TRUE(slow->waitReady()) << slow->output();
    ASSERT_TRUE(waitFor([&] { return downloaded(first) > 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(first.one("quit"), "ok");
    EXPECT_EQ(first.finish(), 0);
  }
  QFileInfo part(QString::fromStdString(target));
  ASSERT_TRUE(part.exists());
  // If the file were already whole, the restart below would prove nothing.
  ASSERT_NE(readFile(target), readFile(source));  // midway

  Driver second(home, {"--engine", "real"});
  ASSERT_EQ(second.one("init " + home.file("down")), "ok");
  ASSERT_EQ(second.one("torrent " + torrent + " movie.bin"), "ok");  // the same record, started again
  ASSERT_EQ(second.one("wait " + torrent + " 1 10000"), "ok");
  ASSERT_TRUE(waitFor([&] { return acceptsConnections("127.0.0.1", listenPort); }));
  auto fast = seeder(0);
  ASSERT_TRUE(fast->waitReady()) << fast->output();
  ASSERT_EQ(second.one("wait " + torrent + " 2 60000"), "ok");
  EXPECT_TRUE(readFile(target) == readFile(source)) << "the file is not the torrent's bytes";
  // Exactly one file: the resumed record must not treat its own partial file as a name already
  // taken and start a numbered one beside it.
  EXPECT_EQ(QDir(QString::fromStdString(home.file("down"))).entryList(QDir::Files), QStringList{"movie.bin"});
  ASSERT_EQ(second.one("quit"), "ok");
}

TEST(ServiceProcessTest, ATorrentThatCannotBeUsedIsRefused) {
  TempDir home;
  Driver driver(home, {});
  ASSERT_EQ(driver.one("init " + home.file("down")), "ok");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // message text open. The refused torrent must leave no record either, hence a list of "end"
  // alone.
  EXPECT_EQ(driver.one("torrent " + home.file("missing.torrent") + " x").rfind("error ", 0), 0u);
  auto list = driver.send("list");
  EXPECT_EQ(list, std::vector<std::string>{"end"});
}

}  // namespace
}  // namespace nimbrel::test
