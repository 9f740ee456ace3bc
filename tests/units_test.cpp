// The unit record against a real SQLite file and a real PostgreSQL server
// that this suite starts itself (one for the whole suite), the per-unit
// data runner against real commands, and kesp-units as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "batch_support.h"
#include "support.h"
#include "unit_data.h"
#include "unit_recorder.h"
#include "unit_store.h"

namespace {

struct pg_server {
  std::string dir;
  std::string url_base;  // "postgresql:///?host=DIR&user=postgres"
  std::string skipped;   // why no server, when there is none
  int databases = 0;
};

std::string shell_word(const std::string &s) { return "'" + s + "'"; }

// Never destroyed: the handler that stops the server runs at exit, after
// the destructors of statics made later than it was registered.
pg_server &server() {
  static pg_server *s = new pg_server([] {
    pg_server p;
    char tmpl[] = "/tmp/kesp-pg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      p.skipped = "no temporary folder";
      return p;
    }
    p.dir = tmpl;
    run_result r =
        run_program({"/bin/bash", KESP_PG_SERVER, "start", p.dir, std::to_string(getpid())},
                    std::chrono::seconds(60));
    if (r.status != 0) {
      p.skipped = r.err.empty() ? "the server did not start" : r.err;
      if (r.status != 77) p.skipped = "FAILED: " + p.skipped;
      rmdir(p.dir.c_str());
      p.dir.clear();
      return p;
    }
    p.url_base = r.out.substr(0, r.out.find('\n'));
    atexit([] {
      if (!server().dir.empty()) {
        run_program({"/bin/bash", KESP_PG_SERVER, "stop", server().dir}, std::chrono::seconds(40));
      }
    });
    return p;
  }());
  return *s;
}

std::string pg_url(const std::string &database) {
  const std::string &base = server().url_base;
  return "postgresql:///" + database + base.substr(std::string("postgresql:///").size());
}

// A fresh database on the suite's server, or "" (and the test skips or
// fails) without one.
std::string fresh_pg(std::string *skip) {
  pg_server &s = server();
  if (s.url_base.empty()) {
    *skip = s.skipped;
    return "";
  }
  std::string name = "units" + std::to_string(++s.databases);
  PGconn *c = PQconnectdb(pg_url("postgres").c_str());
  PGresult *r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) *skip = std::string("FAILED: CREATE DATABASE: ") + PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return ok ? pg_url(name) : "";
}

#define NEED_PG(url)                                       \
  std::string skip_;                                       \
  std::string url = fresh_pg(&skip_);                      \
  if (url.empty()) {                                       \
    if (skip_.starts_with("FAILED")) {                     \
      FAIL() << skip_;                                     \
    }                                                      \
    GTEST_SKIP() << "PostgreSQL not available: " << skip_; \
  }

serial_pool pool_of(const std::string &text) {
  serial_pool p;
  std::string why = parse_serials(text, &p);
  EXPECT_EQ(why, "") << text;
  return p;
}

std::string one(unit_store &s, const std::string &sql, const std::vector<db_value> &params = {}) {
  db_rows rows;
  std::string why = s.query(sql, params, &rows);
  EXPECT_EQ(why, "") << sql;
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) return "<null>";
  return *rows.rows[0][0];
}

step_record sample_step(int64_t unit, int step) {
  step_record s;
  s.unit_id = unit;
  s.step = step;
  s.steps = 2;
  s.board = "b1";
  s.address = "127.0.0.1";
  s.mode = "program";
  s.device = "nor";
  s.flags = "0x40000000";
  s.flash_address = "0x00010000";
  s.image = "app, \"v2\".bin";
  s.size = 4096;
  s.sha256 = std::string(64, 'a');
  s.result = "passed";
  s.flash_id = "0x0101";
  s.error = 0;
  s.error_text = "no error";
  s.crc = "0x12345678";
  s.target_crc = "0x12345678";
  s.sent = 4096;
  s.attempts = 1;
  s.started = "2026-12-08T10:00:00.000Z";
  s.seconds = 0.25;
  return s;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// The next answer to a begin, waiting at most timeout_ms.
std::optional<begin_answer> next_answer(unit_recorder &rec, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!readable(rec.fd(), 100)) continue;
    std::vector<begin_answer> a = rec.answers();
    if (!a.empty()) return a.front();
  }
  return std::nullopt;
}

TEST(SerialFormat, ParsesFormatsAndRanges) {
  struct row {
    const char *text;
    const char *error;  // "" when valid
    const char *first_serial = "";
    int64_t first = 0;
    int64_t last = 0;
  };
  const row rows[] = {
      {.text = "KX{:06}", .error = "", .first_serial = "KX000001", .first = 1, .last = 999999},
      {.text = "KX{:06},500-600",
       .error = "",
       .first_serial = "KX000500",
       .first = 500,
       .last = 600},
      {.text = "A-{:03}-Z,0-9", .error = "", .first_serial = "A-000-Z", .first = 0, .last = 9},
      {.text = "KX", .error = "one {:0W}"},
      {.text = "KX{:6}", .error = "{:0W}"},
      {.text = "KX{:019}", .error = "1 to 18 digits"},
      {.text = "KX{:099999999999}", .error = "1 to 18 digits"},
      {.text = "KX{:0x}", .error = "{:0W}"},
      {.text = "KX{:06}{:02}", .error = "one {:0W}"},
      {.text = "K X{:06}", .error = "letters, digits"},
      {.text = "KX{:06},9-1", .error = "first number is above its last"},
      {.text = "KX{:03},1-1000", .error = "more than 3 digits"},
      {.text = "KX{:03},1", .error = "FIRST-LAST"},
      {.text = "KX{:03},a-9", .error = "FIRST-LAST"},
  };
  for (const row &r : rows) {
    serial_pool p;
    std::string why = parse_serials(r.text, &p);
    if (*r.error == '\0') {
      EXPECT_EQ(why, "") << r.text;
      EXPECT_EQ(format_serial(p, p.first), r.first_serial) << r.text;
      EXPECT_EQ(p.first, r.first) << r.text;
      EXPECT_EQ(p.last, r.last) << r.text;
    } else {
      EXPECT_NE(why.find(r.error), std::string::npos) << r.text << ": " << why;
    }
  }
}

// A range that runs out: a warning first, then no unit at all, on both
// engines; the refused unit leaves no row and takes no number.
void run_out(const std::string &db) {
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  serial_pool pool = pool_of("RX{:02},1-12");  // margin: the last 1
  std::vector<bool> low;
  for (int i = 1; i <= 12; ++i) {
    begun_unit b;
    ASSERT_EQ(store->begin_unit({.station = "st", .slot = "a", .unit_number = i}, &pool, &b), "");
    EXPECT_EQ(b.serial, format_serial(pool, i));
    EXPECT_EQ(b.serials_left, 12 - i);
    low.push_back(b.serials_low);
  }
  EXPECT_EQ(low, std::vector<bool>({false, false, false, false, false, false, false, false, false,
                                    false, true, true}));
  begun_unit b;
  why = store->begin_unit({.station = "st", .slot = "a", .unit_number = 13}, &pool, &b);
  EXPECT_NE(why.find("RX{:02} from 1 to 12 are all used: no new unit can start"), std::string::npos)
      << why;
  EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM units"), "12");
  // A wider range carries on where the old one stopped.
  pool = pool_of("RX{:02},1-13");
  ASSERT_EQ(store->begin_unit({.station = "st", .slot = "a", .unit_number = 14}, &pool, &b), "");
  EXPECT_EQ(b.serial, "RX13");
}

TEST(UnitStore, SerialRangeRunsOutSqlite) { run_out(temp_path("runout.db")); }

TEST(UnitStore, SerialRangeRunsOutPostgres) {
  NEED_PG(url);
  run_out(url);
}

TEST(UnitStore, WarningMarginIsTheLastTenthUpToAHundred) {
  EXPECT_EQ(serial_warning_margin(pool_of("A{:02},1-5")), 1);
  EXPECT_EQ(serial_warning_margin(pool_of("A{:03},1-500")), 50);
  EXPECT_EQ(serial_warning_margin(pool_of("A{:06}")), 100);
}

void newer_refused(const std::string &db) {
  std::string why;
  {
    auto store = unit_store::open(db, &why);
    ASSERT_NE(store, nullptr) << why;
    one(*store, "UPDATE meta SET value = '99' WHERE key = 'schema_version' RETURNING value");
  }
  EXPECT_EQ(unit_store::open(db, &why), nullptr);
  EXPECT_NE(why.find("schema version 99, newer than this program's " +
                     std::to_string(UNIT_SCHEMA_VERSION)),
            std::string::npos)
      << why;
}

TEST(UnitStore, NewerSchemaRefusedSqlite) { newer_refused(temp_path("newer.db")); }

TEST(UnitStore, NewerSchemaRefusedPostgres) {
  NEED_PG(url);
  newer_refused(url);
}

void older_migrated(const std::string &db, const char *index_query) {
  std::string why;
  {
    auto old = unit_store::open(db, &why, 1);
    ASSERT_NE(old, nullptr) << why;
    EXPECT_EQ(one(*old, "SELECT value FROM meta"), "1");
    begun_unit b;
    ASSERT_EQ(old->begin_unit({.station = "st", .slot = "a", .unit_number = 1}, nullptr, &b), "");
    EXPECT_EQ(one(*old, index_query), "0");
  }
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(one(*store, "SELECT value FROM meta"), std::to_string(UNIT_SCHEMA_VERSION));
  EXPECT_EQ(one(*store, index_query), "2");
  EXPECT_EQ(one(*store, "SELECT station FROM units"), "st");
}

TEST(UnitStore, OlderSchemaMigratedSqlite) {
  older_migrated(temp_path("older.db"),
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                 "('units_started', 'units_station')");
}

TEST(UnitStore, OlderSchemaMigratedPostgres) {
  NEED_PG(url);
  older_migrated(
      url, "SELECT COUNT(*) FROM pg_indexes WHERE indexname IN ('units_started', 'units_station')");
}

TEST(UnitStore, UrlWithPasswordRefusedWithoutShowingIt) {
  for (const char *url : {"postgresql://kesp:s3cret@localhost/units",
                          "postgres:///units?host=/tmp&password=s3cret"}) {
    std::string why;
    EXPECT_EQ(unit_store::open(url, &why), nullptr);
    EXPECT_NE(why.find("password file"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    run_result r = run_program({KESP_UNITS_BINARY, "--db", url, "yield"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// Four stations on one database, two of them killed mid-run: no serial
// twice, and every number handed out belongs to a unit that passed, failed
// or (once its station restarts) is marked abandoned.
TEST(UnitStore, FourStationsShareSerialsThroughKills) {
  NEED_PG(url);
  std::string why;
  {
    auto setup = unit_store::open(url, &why);
    ASSERT_NE(setup, nullptr) << why;
  }
  constexpr int STATIONS = 4;
  constexpr int UNITS = 50;
  std::vector<pid_t> pids;
  for (int k = 0; k < STATIONS; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      auto store = unit_store::open(url, &err);
      if (store == nullptr) _exit(2);
      serial_pool pool;
      if (!parse_serials("KX{:06}", &pool).empty()) _exit(3);
      for (int i = 1; i <= UNITS; ++i) {
        begun_unit b;
        std::string station = "station" + std::to_string(k);
        if (!store->begin_unit({.station = station, .slot = "s1", .unit_number = i}, &pool, &b)
                 .empty()) {
          _exit(4);
        }
        if (!store->record_step(sample_step(b.id, 1)).empty()) _exit(5);
        bool fails = i % 5 == 0;
        if (!store
                 ->end_unit(b.id, fails ? unit_result::failed : unit_result::passed,
                            fails ? "verify" : "", fails ? "flash differs" : "")
                 .empty()) {
          _exit(6);
        }
        usleep(2000);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  auto store = unit_store::open(url, &why);
  ASSERT_NE(store, nullptr) << why;
  // Stations 1 and 3 die once they are under way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int k : {1, 3}) {
    while (std::chrono::steady_clock::now() < until &&
           std::atoi(one(*store, "SELECT COUNT(*) FROM units WHERE station = ?",
                         {"station" + std::to_string(k)})
                         .c_str()) < 10) {
      usleep(5000);
    }
    kill(pids[static_cast<size_t>(k)], SIGKILL);
  }
  for (size_t k = 0; k < pids.size(); ++k) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
    if (k == 0 || k == 2) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k;
    }
  }
  for (int k : {1, 3}) {
    int64_t count = -1;
    ASSERT_EQ(store->mark_abandoned("station" + std::to_string(k), &count), "");
    EXPECT_LE(count, 1);
  }
  db_rows rows;
  ASSERT_EQ(store->query(
                "SELECT serial, serial_number, result, station FROM units ORDER BY serial_number",
                {}, &rows),
            "");
  std::set<std::string> serials;
  std::map<std::string, int> per_station;
  int64_t expected = 1;
  for (const db_row &r : rows.rows) {
    serials.insert(*r[0]);
    EXPECT_EQ(std::atoll(r[1]->c_str()), expected++) << "a number was skipped or repeated";
    EXPECT_EQ(*r[0], format_serial(pool_of("KX{:06}"), std::atoll(r[1]->c_str())));
    EXPECT_TRUE(*r[2] == "passed" || *r[2] == "failed" || *r[2] == "abandoned") << *r[2];
    ++per_station[*r[3]];
  }
  EXPECT_EQ(serials.size(), rows.rows.size());
  EXPECT_EQ(per_station["station0"], UNITS);
  EXPECT_EQ(per_station["station2"], UNITS);
  EXPECT_LT(per_station["station1"], UNITS);
  EXPECT_EQ(one(*store, "SELECT next_number - 1 FROM serial_pools"),
            std::to_string(rows.rows.size()));
  EXPECT_EQ(one(*store,
                "SELECT COUNT(*) FROM units WHERE result = 'failed'"
                " AND station IN ('station0', 'station2')"),
            std::to_string(2 * UNITS / 5));
}

// The database goes away mid-run: no unit starts meanwhile, and what the
// unit at work recorded is written once it is back.
TEST(UnitRecorder, DatabaseStoppedAndRestarted) {
  NEED_PG(url);
  unit_recorder rec(url, "line-a", pool_of("DB{:04}"));
  ASSERT_EQ(rec.start(), "");
  rec.begin_unit("s1", 1);
  std::optional<begin_answer> a = next_answer(rec, 15000);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->error, "");
  EXPECT_EQ(a->unit.serial, "DB0001");
  int64_t unit = a->unit.id;

  ASSERT_EQ(
      run_program({"/bin/bash", KESP_PG_SERVER, "halt", server().dir}, std::chrono::seconds(40))
          .status,
      0);
  rec.record_step(sample_step(unit, 1));
  rec.record_step(sample_step(unit, 2));
  rec.end_unit(unit, unit_result::passed, "", "");
  for (int i = 0; i < 3; ++i) {
    rec.begin_unit("s2", 2 + i);
    a = next_answer(rec, 15000);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->error.starts_with("database unreachable: ")) << a->error;
  }
  recorder_health h = rec.health();
  EXPECT_FALSE(h.connected);
  EXPECT_EQ(h.queued, 3U);
  EXPECT_TRUE(h.error.starts_with("database unreachable: ")) << h.error;

  run_result up =
      run_program({"/bin/bash", KESP_PG_SERVER, "start", server().dir}, std::chrono::seconds(60));
  ASSERT_EQ(up.status, 0) << up.err;
  ASSERT_TRUE(rec.flush(20000)) << rec.health().error;
  EXPECT_TRUE(rec.health().connected);
  rec.begin_unit("s2", 5);
  a = next_answer(rec, 15000);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->error, "");
  EXPECT_EQ(a->unit.serial, "DB0002") << "a refused unit took a number";

  std::string why;
  auto store = unit_store::open(url, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(
      one(*store, "SELECT result FROM units WHERE id = CAST(? AS BIGINT)", {std::to_string(unit)}),
      "passed");
  EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM steps WHERE unit_id = CAST(? AS BIGINT)",
                {std::to_string(unit)}),
            "2");
  EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM units"), "2");
}

// A restarted station marks what it left unfinished as abandoned, once:
// its own later units are not touched when the connection comes back.
TEST(UnitRecorder, RestartMarksUnfinishedUnitsAbandoned) {
  std::string db = temp_path("restart.db");
  {
    unit_recorder first(db, "line-b", std::nullopt);
    ASSERT_EQ(first.start(), "");
    first.begin_unit("s1", 1);
    std::optional<begin_answer> a = next_answer(first, 10000);
    ASSERT_TRUE(a && a->error.empty());
  }
  unit_recorder second(db, "line-b", std::nullopt);
  ASSERT_EQ(second.start(), "");
  second.begin_unit("s1", 1);
  std::optional<begin_answer> a = next_answer(second, 10000);
  ASSERT_TRUE(a && a->error.empty());
  EXPECT_EQ(second.health().abandoned, 1);
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(one(*store, "SELECT result || ' ' || failure FROM units WHERE id = 1"),
            "abandoned abandoned");
  EXPECT_EQ(one(*store, "SELECT result FROM units WHERE id = CAST(? AS BIGINT)",
                {std::to_string(a->unit.id)}),
            "unfinished");
}

TEST(UnitData, CommandsThatFailTheUnit) {
  struct row {
    const char *name;
    const char *command;
    int timeout_ms;
    uint64_t max_bytes;
    const char *reason;  // the start of the failure, "" when it passes
    const char *image = nullptr;
  };
  const row rows[] = {
      {.name = "environment",
       .command = "printf '%s|%s|%s|%s' \"$KESP_SERIAL\" \"$KESP_UNIT\" "
                  "\"$KESP_SLOT\" \"$KESP_STATION\"",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "",
       .image = "KX$(touch pwned)|7|s 2|line;a"},
      {.name = "fails",
       .command = "echo no calibration >&2; echo for this board >&2; exit 3",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command exited with status 3: no calibration; for this board"},
      {.name = "signal",
       .command = "kill -TERM $$",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command was killed by signal 15 (SIGTERM)"},
      {.name = "hangs",
       .command = "echo started >&2; sleep 30",
       .timeout_ms = 300,
       .max_bytes = 4096,
       .reason = "the command ran past its time limit of 0.300 s and was killed: started"},
      {.name = "hangs after output",
       .command = "printf x; exec sleep 30",
       .timeout_ms = 300,
       .max_bytes = 4096,
       .reason = "the command ran past its time limit"},
      {.name = "silent",
       .command = "true",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command wrote nothing"},
      {.name = "reads stdin",
       .command = "cat",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command wrote nothing"},
      {.name = "oversized",
       .command = "head -c 4097 /dev/zero",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command wrote more than 4096 bytes, the image limit"},
      {.name = "endless",
       .command = "yes",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command wrote more than 4096 bytes"},
      {.name = "at the limit",
       .command = "head -c 4096 /dev/zero | tr '\\0' 'z'",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "",
       .image = nullptr},
  };
  std::string cwd = temp_path("unit-data");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unit_data_run run;
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(
        run.start(r.command,
                  {.serial = "KX$(touch pwned)", .unit = "7", .slot = "s 2", .station = "line;a"},
                  {.timeout_ms = r.timeout_ms, .max_bytes = r.max_bytes, .stderr_bytes = 4096}),
        "");
    ASSERT_TRUE(readable(run.fd(), 15000));
    EXPECT_TRUE(run.finished());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_TRUE(run.failure().starts_with(r.reason)) << run.failure();
    if (*r.reason != '\0') {
      EXPECT_NE(run.failure(), "");
      EXPECT_EQ(run.image().fd(), -1);
      continue;
    }
    std::string want = r.image != nullptr ? r.image : std::string(4096, 'z');
    std::string file = temp_path(std::string("expected-") + r.name);
    write_file(file, want);
    snapshot expected;
    ASSERT_EQ(expected.take(file), "");
    EXPECT_EQ(run.image().size(), want.size());
    EXPECT_EQ(run.image().sha256(), expected.sha256());
    std::string got(want.size(), '\0');
    EXPECT_EQ(pread(run.image().fd(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, want);
  }
  EXPECT_NE(access("pwned", F_OK), 0) << "the serial reached the shell as text";
}

// What a hung command started is killed with it.
TEST(UnitData, TimeLimitKillsTheCommandsGroup) {
  std::string pidfile = temp_path("child.pid");
  unit_data_run run;
  ASSERT_EQ(run.start("sleep 30 & echo $! > " + shell_word(pidfile) + "; wait", {},
                      {.timeout_ms = 300, .max_bytes = 10, .stderr_bytes = 100}),
            "");
  ASSERT_TRUE(readable(run.fd(), 10000));
  pid_t child = std::atoi(read_file(pidfile).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "pid " << child << " outlived the time limit";
}

TEST(UnitData, DestroyedWhileRunningStopsTheCommand) {
  auto started = std::chrono::steady_clock::now();
  {
    unit_data_run run;
    ASSERT_EQ(run.start("sleep 30", {}), "");
    usleep(50000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A command sees its recipe's folder, the listed variables and no others
// (never the station's database password), and no descriptor of the
// station's, even one the station itself was given without close-on-exec.
TEST(UnitData, WhatACommandSees) {
  const std::string folder = temp_path("sees");
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::map<std::string, std::string> station_env = {
      {"PGPASSWORD", "secret"}, {"DATABASE_URL", "postgresql://u:secret@db/x"},
      {"PGHOST", "db"},         {"OTHER", "x"},
      {"LC_TIME", "C"},         {"TZ", "Europe/Berlin"},
      {"KESP_LINE", "a"},       {"KESP_SERIAL", "from the station"}};
  for (const auto &[name, value] : station_env) setenv(name.c_str(), value.c_str(), 1);
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as an inherited one
  ASSERT_GE(leaked, 3);
  unit_data_run run;
  ASSERT_EQ(run.start("pwd; env; ls /proc/self/fd",
                      {.serial = "KX1", .unit = "1", .slot = "s", .station = "t", .folder = folder},
                      {.timeout_ms = 10000, .max_bytes = 65536, .stderr_bytes = 4096}),
            "");
  ASSERT_TRUE(readable(run.fd(), 15000));
  close(leaked);
  for (const auto &[name, value] : station_env) unsetenv(name.c_str());
  ASSERT_EQ(run.failure(), "");
  std::string got(run.image().size(), '\0');
  ASSERT_EQ(pread(run.image().fd(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  std::istringstream in(got);
  std::string cwd;
  std::getline(in, cwd);
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(folder));
  std::set<std::string> names;
  std::set<std::string> fds;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      names.insert(line.substr(0, eq));
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    } else {
      fds.insert(line);
    }
  }
  for (const char *name : {"PGPASSWORD", "DATABASE_URL", "PGHOST", "OTHER"}) {
    EXPECT_EQ(names.count(name), 0U) << name << " reached the command";
  }
  for (const char *name : {"PATH", "LC_TIME", "TZ", "KESP_LINE", "KESP_SERIAL"}) {
    EXPECT_EQ(names.count(name), 1U) << name << " did not reach the command";
  }
  EXPECT_NE(got.find("KESP_SERIAL=KX1\n"), std::string::npos) << got;
  // 3 is ls's own, reading the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << got;
}

// A command that cannot enter its folder fails the unit, saying why.
TEST(UnitData, FolderGoneFailsTheUnit) {
  unit_data_run run;
  ASSERT_EQ(run.start("echo x", {.serial = "",
                                 .unit = "1",
                                 .slot = "s",
                                 .station = "t",
                                 .folder = temp_path("no-such-folder")}),
            "");
  ASSERT_TRUE(readable(run.fd(), 15000));
  EXPECT_TRUE(
      run.failure().starts_with("the command exited with status 126: cannot enter the "
                                "recipe's folder "))
      << run.failure();
}

// Minimal RFC 4180 reader for the checks.
std::vector<std::vector<std::string>> read_csv(const std::string &text) {
  std::vector<std::vector<std::string>> out(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.back().push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.back().push_back(field);
      field.clear();
      out.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = temp_path("lookup.db");
    unlink(db_.c_str());
    std::string why;
    store_ = unit_store::open(db_, &why);
    ASSERT_NE(store_, nullptr) << why;
    serial_pool pool = pool_of("LK{:04}");
    struct unit_row {
      const char *station, *slot, *started;
      unit_result result;
      const char *failure, *reason;
    };
    const unit_row units[] = {
        {.station = "line-a",
         .slot = "s1",
         .started = "2026-12-07T09:00:00.000Z",
         .result = unit_result::passed,
         .failure = "",
         .reason = ""},
        {.station = "line-a",
         .slot = "s2",
         .started = "2026-12-08T09:00:00.000Z",
         .result = unit_result::failed,
         .failure = "verify",
         .reason = "flash differs, \"twice\""},
        {.station = "line-b",
         .slot = "s1",
         .started = "2026-12-08T10:00:00.000Z",
         .result = unit_result::abandoned,
         .failure = "abandoned",
         .reason = "station stopped"},
    };
    int n = 0;
    for (const unit_row &u : units) {
      begun_unit b;
      ASSERT_EQ(
          store_->begin_unit({.station = u.station, .slot = u.slot, .unit_number = ++n}, &pool, &b),
          "");
      ASSERT_EQ(store_->record_step(sample_step(b.id, 1)), "");
      ASSERT_EQ(store_->end_unit(b.id, u.result, u.failure, u.reason), "");
      one(*store_, "UPDATE units SET started = ? WHERE id = CAST(? AS BIGINT) RETURNING id",
          {std::string(u.started), std::to_string(b.id)});
    }
  }
  run_result units(std::vector<std::string> args) {
    args.insert(args.begin(), {KESP_UNITS_BINARY, "--db", db_});
    return run_program(args);
  }
  std::string db_;
  std::unique_ptr<unit_store> store_;
};

TEST_F(Lookup, HistoryShowsTheUnitAndItsSteps) {
  run_result r = units({"history", "LK0002"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Unit fields are indented by two, step fields by four.
  std::map<std::string, std::string> unit, step;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t indent = line.find_first_not_of(' ');
    std::string key = line.substr(indent, colon - indent);
    std::string value = line.substr(colon + 2);
    value.erase(0, value.find_first_not_of(' '));
    (indent == 2 ? unit : step)[key] = value;
  }
  EXPECT_TRUE(r.out.starts_with("serial LK0002\n")) << r.out;
  const std::string sha(64, 'a');
  const std::pair<std::string, std::string> unit_want[] = {{"unit id", "2"},
                                                           {"station", "line-a"},
                                                           {"slot", "s2"},
                                                           {"unit number", "2"},
                                                           {"started", "2026-12-08T09:00:00.000Z"},
                                                           {"result", "failed"},
                                                           {"failure", "verify"},
                                                           {"reason", "flash differs, \"twice\""}};
  for (const auto &[key, value] : unit_want) EXPECT_EQ(unit[key], value) << key;
  EXPECT_TRUE(unit["ended"].starts_with("20")) << unit["ended"];
  const std::pair<std::string, std::string> step_want[] = {{"board", "b1"},
                                                           {"address", "127.0.0.1"},
                                                           {"mode", "program"},
                                                           {"device", "nor"},
                                                           {"flash_address", "0x00010000"},
                                                           {"image", "app, \"v2\".bin"},
                                                           {"size", "4096"},
                                                           {"sha256", sha},
                                                           {"result", "passed"},
                                                           {"failure", "-"},
                                                           {"reason", "-"},
                                                           {"flash_id", "0x0101"},
                                                           {"crc", "0x12345678"},
                                                           {"target_crc", "0x12345678"},
                                                           {"attempts", "1"},
                                                           {"started", "2026-12-08T10:00:00.000Z"},
                                                           {"seconds", "0.25"}};
  for (const auto &[key, value] : step_want) EXPECT_EQ(step[key], value) << key;
  EXPECT_NE(r.out.find("  step 1/2:\n"), std::string::npos) << r.out;

  r = units({"history", "LK9999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kesp-units: no unit has the serial LK9999\n");
}

TEST_F(Lookup, YieldGroupedOverAPeriod) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each group's fields after the title
  };
  const row rows[] = {
      {.args = {"yield"},
       .lines = {"line-a 2 1 1 0 0 50.0%", "line-b 1 0 0 1 0 0.0%", "all 3 1 1 1 0 33.3%"}},
      {.args = {"yield", "--by", "slot"},
       .lines = {"line-a/s1 1 1 0 0 0 100.0%", "line-a/s2 1 0 1 0 0 0.0%",
                 "line-b/s1 1 0 0 1 0 0.0%", "all 3 1 1 1 0 33.3%"}},
      {.args = {"yield", "--by", "day", "--since", "2026-12-08"},
       .lines = {"2026-12-08 2 0 1 1 0 0.0%", "all 2 0 1 1 0 0.0%"}},
      {.args = {"yield", "--by", "failure", "--until", "2026-12-08T09"},
       .lines = {"passed 1 1 0 0 0 100.0%", "verify 1 0 1 0 0 0.0%", "all 2 1 1 0 0 50.0%"}},
  };
  for (const row &r : rows) {
    run_result got = units(r.args);
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> lines;
    std::istringstream in(got.out);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("UNITS  PASSED  FAILED ABANDONED UNFINISHED  YIELD"), std::string::npos);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word, joined;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      lines.push_back(joined);
    }
    EXPECT_EQ(lines, r.lines) << got.out;
  }
}

TEST_F(Lookup, ExportIsRfc4180) {
  run_result r = units({"export", "units"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"flash differs, \"\"twice\"\"\"\r\n"), std::string::npos) << r.out;
  auto csv = read_csv(r.out);
  db_rows rows;
  ASSERT_EQ(store_->query("SELECT * FROM units ORDER BY id", {}, &rows), "");
  ASSERT_EQ(csv.size(), rows.rows.size() + 1);
  EXPECT_EQ(csv[0], rows.columns);
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    ASSERT_EQ(csv[i + 1].size(), rows.columns.size());
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      EXPECT_EQ(csv[i + 1][c], rows.rows[i][c].value_or("")) << rows.columns[c];
    }
  }

  r = units({"export", "steps", "--since", "2026-12-08"});
  ASSERT_EQ(r.status, 0) << r.err;
  csv = read_csv(r.out);
  ASSERT_EQ(csv.size(), 3U) << r.out;
  EXPECT_EQ(csv[0][0], "serial");
  EXPECT_EQ(csv[0][1], "unit_id");
  EXPECT_EQ(csv[1][0], "LK0002");
  EXPECT_EQ(csv[2][0], "LK0003");
  auto column = [&](const std::string &name) {
    return static_cast<size_t>(std::find(csv[0].begin(), csv[0].end(), name) - csv[0].begin());
  };
  EXPECT_EQ(csv[1][column("image")], "app, \"v2\".bin");
  EXPECT_EQ(csv[1][column("sha256")], std::string(64, 'a'));
  EXPECT_EQ(csv[1][column("reason")], "");
}

TEST_F(Lookup, BadCommandLines) {
  struct row {
    std::vector<std::string> args;
    const char *error;
  };
  const row rows[] = {
      {.args = {}, .error = "which lookup"},
      {.args = {"history"}, .error = "history takes one operand"},
      {.args = {"yield", "x"}, .error = "yield takes no operand"},
      {.args = {"yield", "--by", "week"}, .error = "--by takes station, slot, day or failure"},
      {.args = {"export", "boards"}, .error = "export takes units or steps"},
      {.args = {"yield", "--since", "yesterday"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"fetch"}, .error = "no lookup is called fetch"},
  };
  for (const row &r : rows) {
    run_result got = units(r.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find(r.error), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("usage: kesp-units"), std::string::npos);
  }
  run_result got = run_program({KESP_UNITS_BINARY, "--db", temp_path("none.db"), "yield"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(access(temp_path("none.db").c_str(), F_OK), -1) << "a lookup created a record";
}

}  // namespace

// The station's side: kesp-batch --station recording into the store, as a
// process, against kesp-sim's boards.
namespace station_record {

using json = nlohmann::json;

std::string write_text(const std::string &name, const std::string &text) {
  std::string path = temp_path(name);
  FILE *f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fputs(text.c_str(), f);
    fclose(f);
  }
  return path;
}

// A recipe: a fixed image at 0, the unit's data at 0x3000, a start.
std::string recipe_with(const std::string &name, const std::string &command) {
  std::string image = temp_path(name + ".bin");
  write_text(name + ".bin", std::string(4096, 'k'));
  return write_text(name + ".recipe", "-a 0x0 '" + image + "'\n-a 0x3000 --from-command '" +
                                          command + "'\n-s\n");
}

// Every line the simulator wrote about its boards' connections, but the
// probes that closed without a byte.
std::vector<std::string> touches(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("board SN") == std::string::npos) continue;
    if (line.find("probe: closed without a byte") != std::string::npos || line.ends_with(" in, nor id 0101")) continue;
    lines.push_back(line);
  }
  return lines;
}

struct data_case {
  const char *name;
  const char *command;
  const char *timeout;
  const char *reason;  // in the unit's reason, in the report and the record
};

TEST(StationRecord, UnitDataThatFailsTouchesNoBoard) {
  const data_case cases[] = {
      {.name = "fails",
       .command = "echo no calibration for this unit >&2; exit 3",
       .timeout = "5",
       .reason = "the command exited with status 3: no calibration for this unit"},
      {.name = "hangs", .command = "sleep 30", .timeout = "0.5", .reason = "time limit"},
      {.name = "silent", .command = "true", .timeout = "5", .reason = "the command wrote nothing"},
      {.name = "killed",
       .command = "echo out of keys >&2; kill -9 $$",
       .timeout = "5",
       .reason = "signal"},
  };
  for (const data_case &c : cases) {
    SCOPED_TRACE(c.name);
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::string db = temp_path(std::string("data-") + c.name + ".db");
    std::string rep_path = temp_path(std::string("data-") + c.name + ".jsonl");
    run_result r = run_batch({"--station", "--units", "1", "--db", db, "--serials", "KX{:04}",
                              "--data-timeout", c.timeout, "--report", rep_path, "-r",
                              recipe_with(c.name, c.command), sim.address()},
                             std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    sim.stop();
    EXPECT_EQ(touches(sim.log()), std::vector<std::string>{}) << "the board was touched";
    report rep = read_report(rep_path);
    ASSERT_EQ(rep.units.size(), 1U) << rep.error;
    EXPECT_EQ(rep.units[0]["serial"], "KX0001");
    EXPECT_EQ(rep.units[0]["failed_step"], 2);
    // The data that was never made has no SHA-256: not the first image's.
    json first = rep.step(sim.address(), 1);
    json data = rep.step(sim.address(), 2);
    EXPECT_EQ(first["result"], "not run");
    EXPECT_EQ(data["result"], "failed");
    EXPECT_NE(data["sha256"], first["sha256"]) << data.dump();
    EXPECT_NE(rep.units[0]["reason"].get<std::string>().find(c.reason), std::string::npos)
        << rep.units[0].dump();
    std::string why;
    auto store = unit_store::open(db, &why);
    ASSERT_NE(store, nullptr) << why;
    EXPECT_EQ(one(*store, "SELECT result FROM units WHERE serial = 'KX0001'"), "failed");
    EXPECT_NE(one(*store, "SELECT reason FROM units WHERE serial = 'KX0001'").find(c.reason),
              std::string::npos);
    EXPECT_NE(one(*store, "SELECT reason FROM steps WHERE step = 2").find(c.reason),
              std::string::npos);
  }
}

// A station short of threads (a task limit) refuses its record, or fails
// the unit whose data it cannot make; it never aborts with every slot.
TEST(StationRecord, NoThreadRefusesOrFailsTheUnitNeverAborts) {
  const std::vector<std::string> as_nobody = {"/usr/sbin/runuser", "-u", "nobody", "--",
                                              "/usr/bin/prlimit", "--nproc=1"};
  if (geteuid() != 0 || access(as_nobody[0].c_str(), X_OK) != 0 ||
      access(as_nobody[4].c_str(), X_OK) != 0) {
    GTEST_SKIP() << "runs kesp-batch as nobody under a task limit: takes root, runuser, prlimit";
  }
  // nobody reads the recipe and writes the record in a folder of its own.
  const std::string dir = temp_path("no-thread");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(std::filesystem::path(dir).parent_path().c_str(), 0711), 0);
  const std::string recipe = recipe_with("no-thread", "echo 01");
  const struct {
    std::vector<std::string> db;
    int status;
    const char *message;
  } rows[] = {
      {.db = {"--db", dir + "/record.db"},
       .status = 2,
       .message = "--db: no thread to write the record: "},
      {.db = {}, .status = 1, .message = "--from-command: no thread to run it: "},
  };
  for (const auto &r : rows) {
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {KESP_BATCH_BINARY, "--station", "--units", "1", "-r", recipe});
    argv.insert(argv.end(), r.db.begin(), r.db.end());
    argv.push_back(sim.address());
    run_result got = run_program(argv, std::chrono::seconds(30));
    sim.stop();
    EXPECT_EQ(got.status, r.status) << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(r.message), std::string::npos) << got.out << got.err;
    EXPECT_EQ(touches(sim.log()), std::vector<std::string>{}) << "the board was touched";
  }
}

// The flash a passed unit leaves: the image at 0, its serial at 0x3000,
// the rest of 64K erased; kesp-sim names its CRC as the board leaves.
std::string flash_crc(const std::string &serial) {
  std::string flash(64 * 1024, '\xff');
  flash.replace(0, 4096, std::string(4096, 'k'));
  flash.replace(0x3000, serial.size(), serial);
  return crc_hex(flash, 8);
}

// A range of three numbers on two slots: every unit gets its own, each
// board's flash holds its unit's serial, a warning comes before the end,
// and the station stops by itself once the last is handed out.
TEST(StationRecord, SerialRangeRunsOut) {
  sim_process sim(KESP_SIM_BINARY, 2, {"--nor-size", "64K", "--nor-block", "4K", "--swap", "800"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  std::string db = temp_path("runout-station.db");
  std::string rep_path = temp_path("runout-station.jsonl");
  run_result r = run_batch({"--station", "--settle", "0.2", "--db", db, "--serials", "RO{:02},1-3",
                            "--station-name", "line-x", "--report", rep_path, "-r",
                            recipe_with("runout", "printf %s \"$KESP_SERIAL\""), sim.address(0),
                            sim.address(1)},
                           std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("serial numbers running low"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no new unit can start"), std::string::npos) << r.err;
  report rep = read_report(rep_path);
  ASSERT_EQ(rep.units.size(), 3U) << rep.error;
  std::multiset<std::string> want;
  for (const json &u : rep.units) {
    EXPECT_EQ(u["result"], "passed") << u.dump();
    want.insert(flash_crc(u["serial"].get<std::string>()));
  }
  EXPECT_TRUE(sim.wait_for_log("left (start request)", std::chrono::seconds(5)));
  sim.stop();
  std::multiset<std::string> left;
  std::istringstream in(sim.log());
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("left (start request): nor crc32=");
    if (at != std::string::npos) left.insert(line.substr(line.size() - 8));
  }
  EXPECT_EQ(left, want) << sim.log();
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(one(*store, "SELECT COUNT(DISTINCT serial) FROM units WHERE result = 'passed' AND "
                        "station = 'line-x'"),
            "3");
  EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM steps WHERE sha256 IS NOT NULL"), "6");
}

// The simulator's flash CRCs of the boards that left after their start.
std::multiset<std::string> left_crcs(const std::string &log) {
  std::multiset<std::string> left;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("left (start request): nor crc32=") != std::string::npos) {
      left.insert(line.substr(line.size() - 8));
    }
  }
  return left;
}

// kesp-batch through /bin/sh: prefix is the words before it ("exec", or a
// limit or wrapper and then exec).
run_result run_batch_after(const std::string &prefix, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", prefix + " \"$0\" \"$@\"", KESP_BATCH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, std::chrono::seconds(40));
}

// A script of the recipe's folder that writes the unit's serial number.
void write_serial_script(const std::string &name, mode_t mode) {
  std::string path = write_text(name, "#!/bin/sh\nprintf %s \"$KESP_SERIAL\"\n");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Data commands that a station runs as a plant would: every unit passes
// and its board's flash holds its serial number.
TEST(StationRecord, UnitDataCommandsThatPass) {
  const bool env_ignores =
      run_program({"/usr/bin/env", "--ignore-signal=CHLD", "true"}).status == 0;
  const struct {
    const char *name;
    uint32_t slots;
    std::vector<std::string> sim_args;
    std::string prefix;
    const char *command;
  } rows[] = {
      // The board's connection is held 2 s; the loader drops it after 4.
      {.name = "longer than the loader's idle limit",
       .slots = 1,
       .sim_args = {"--idle-timeout", "4000"},
       .prefix = "exec",
       .command = "sleep 4.5; printf %s \"$KESP_SERIAL\""},
      {.name = "SIGCHLD ignored by the station's parent",
       .slots = 1,
       .sim_args = {},
       .prefix = "exec /usr/bin/env --ignore-signal=CHLD",
       .command = "printf %s \"$KESP_SERIAL\""},
      // The README's example: the program beside the recipe, the station
      // started from another folder.
      {.name = "./make-unit-data beside the recipe",
       .slots = 1,
       .sim_args = {},
       .prefix = "exec",
       .command = "./make-unit-data"},
      // 32 spare, the image, and per slot its socket and one command's six.
      {.name = "every slot's command at once at the limit of open files",
       .slots = 16,
       .sim_args = {},
       .prefix = "ulimit -n 145 && exec",
       .command = "sleep 0.5; printf %s \"$KESP_SERIAL\""},
  };
  write_serial_script("make-unit-data", 0755);
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    ++row;
    if (r.prefix.find("ignore-signal") != std::string::npos && !env_ignores) {
      std::cout << "skipped row \"" << r.name << "\": env has no --ignore-signal\n";
      continue;
    }
    std::vector<std::string> sim_args = {"--nor-size", "64K",    "--nor-block",
                                         "4K",         "--swap", "60000"};
    sim_args.insert(sim_args.end(), r.sim_args.begin(), r.sim_args.end());
    sim_process sim(KESP_SIM_BINARY, r.slots, sim_args);
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::string db = temp_path("pass-" + std::to_string(row) + ".db");
    std::string rep_path = temp_path("pass-" + std::to_string(row) + ".jsonl");
    std::vector<std::string> args = {"--station",
                                     "--units",
                                     std::to_string(r.slots),
                                     "--db",
                                     db,
                                     "--serials",
                                     "KX{:04}",
                                     "--report",
                                     rep_path,
                                     "-r",
                                     recipe_with("pass", r.command)};
    for (uint32_t i = 0; i < r.slots; ++i) args.push_back(sim.address(i));
    run_result got = run_batch_after(r.prefix, args);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    report rep = read_report(rep_path);
    ASSERT_EQ(rep.units.size(), r.slots) << rep.error << got.out << got.err;
    std::multiset<std::string> want;
    for (const json &u : rep.units) {
      EXPECT_EQ(u["result"], "passed") << u.dump();
      want.insert(flash_crc(u["serial"].get<std::string>()));
    }
    for (uint32_t i = 0; i < r.slots; ++i) {
      EXPECT_TRUE(sim.wait_for_log("SN" + std::string(i < 9 ? "00000" : "0000") +
                                       std::to_string(i + 1) + " left (start request)",
                                   std::chrono::seconds(5)));
    }
    sim.stop();
    EXPECT_EQ(left_crcs(sim.log()), want) << sim.log();
  }
}

// A command whose program cannot run, or data commands that would pass
// the limit of open files, refuse the run before any board is touched or
// any serial number handed out.
TEST(StationRecord, UnitDataRefusedBeforeAnyBoard) {
  write_serial_script("not-executable", 0644);
  const struct {
    const char *name;
    const char *command;
    std::string prefix;
    uint32_t slots;
    const char *message;
  } rows[] = {
      {.name = "missing beside the recipe",
       .command = "./make-no-data --fast",
       .prefix = "exec",
       .slots = 1,
       .message = "--from-command './make-no-data --fast': ./make-no-data: No such file or "
                  "directory (commands run in the recipe's folder "},
      {.name = "not in PATH",
       .command = "kesp-no-such-program; echo",
       .prefix = "exec",
       .slots = 1,
       .message = "--from-command 'kesp-no-such-program; echo': kesp-no-such-program: not found "
                  "in PATH"},
      {.name = "not executable",
       .command = "./not-executable",
       .prefix = "exec",
       .slots = 1,
       .message = "./not-executable: Permission denied"},
      {.name = "six descriptors per command",
       .command = "printf x",
       .prefix = "ulimit -n 64 && exec",
       .slots = 16,
       .message = "the limit of open files (64) cannot hold 16 slots: it needs 145 (ulimit -n)"},
  };
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    ++row;
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::string db = temp_path("refused-" + std::to_string(row) + ".db");
    std::vector<std::string> args = {"--station", "--units", "1",
                                     "--db",      db,        "--serials",
                                     "KX{:04}",   "-r",      recipe_with("refused", r.command)};
    for (uint32_t i = 0; i < r.slots; ++i) args.push_back(sim.address(i));
    run_result got = run_batch_after(r.prefix, args);
    EXPECT_EQ(got.status, 2) << got.out << got.err;
    EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << "the record was opened";
    sim.stop();
    EXPECT_EQ(sim.log().find("board SN000001:"), std::string::npos) << sim.log();
  }
}

// Whether pid has ended (gone, or a zombie nobody reaped yet), waiting at
// most limit.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(") ");
    if (stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A station killed with SIGKILL leaves no data command running, nor
// anything the command started.
TEST(StationRecord, KilledStationTakesItsCommandWithIt) {
  sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  std::string pids = temp_path("orphan.pids");
  batch_process station({"--station", "--units", "1", "-r",
                         recipe_with("orphan", "sleep 60 & echo $$ $! > " + pids + "; wait"),
                         sim.address()});
  ASSERT_TRUE(wait_for_file_text(pids, "\n", std::chrono::seconds(10))) << station.err();
  station.signal(SIGKILL);
  EXPECT_EQ(station.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  std::istringstream in(read_file(pids));
  pid_t shell = 0;
  pid_t child = 0;
  in >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ended_within(shell, std::chrono::seconds(10)))
      << "the command's shell outlived the station";
  EXPECT_TRUE(ended_within(child, std::chrono::seconds(10)))
      << "what the command started outlived the station";
}

// A board taken out while its unit's data is made, after the station has
// let its held connection go, fails its unit as a one-shot run's would:
// the fresh connection is refused, and no byte reaches the board.
TEST(StationRecord, BoardGoneWhileItsDataIsMadeFailsTheUnit) {
  const std::string fifo = temp_path("gone-control");
  sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000", "--control", fifo});
  ASSERT_TRUE(sim.ready()) << sim.log();
  const std::string go = temp_path("gone-go");
  const std::string rep_path = temp_path("gone.jsonl");
  batch_process station(
      {"--station", "--units", "1", "--retries", "0", "--report", rep_path, "-r",
       recipe_with("gone", "while [ ! -e " + go + " ]; do sleep 0.05; done; printf x"),
       sim.address()});
  ASSERT_TRUE(sim.wait_for_log("probe: closed without a byte", std::chrono::seconds(10)))
      << sim.log() << station.err();
  std::ofstream(fifo) << "remove all\n";
  ASSERT_TRUE(sim.wait_for_log("SN000001 left", std::chrono::seconds(10))) << sim.log();
  write_text("gone-go", "");
  EXPECT_EQ(station.wait(std::chrono::seconds(20)), 1) << station.out() << station.err();
  report rep = read_report(rep_path);
  ASSERT_EQ(rep.units.size(), 1U) << rep.error;
  EXPECT_EQ(rep.units[0]["result"], "failed");
  EXPECT_EQ(rep.units[0]["failure"], "connect") << rep.units[0].dump();
  EXPECT_EQ(rep.units[0]["sent"], 0);
  sim.stop();
  EXPECT_EQ(sim.log().find("update nor"), std::string::npos) << sim.log();
}

// Whether the file holds n lines with text, waiting at most limit.
bool wait_for_count(const std::string &path, const std::string &text, size_t n,
                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path);
    size_t found = 0;
    for (std::string line; std::getline(in, line);) found += line.find(text) != std::string::npos;
    if (found >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Four stations of two slots each share one PostgreSQL database, against
// boards that come and go (each new board later than the settle time plus
// two tries, so that no slot takes it for the board that left), one slot's boards failing; one station is
// killed with SIGKILL and started again, and the database is stopped and
// started again mid-run. Every serial is unique, every one handed out is
// accounted for as passed, failed or abandoned, every passed unit's flash
// is what the simulator saw leave, and every unit a report names has its
// row.
TEST(StationRecord, FourStationsOnePostgresThroughKillsAndOutages) {
  NEED_PG(url);
  constexpr uint32_t SLOTS = 8;
  sim_process sim(KESP_SIM_BINARY, SLOTS,
                  {"--nor-size", "64K", "--nor-block", "4K", "--swap", "700-1000", "--select", "3",
                   "--final-error", "2"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  // A station whose flag file exists holds its next unit in its data
  // command, so that a kill finds a unit at work.
  std::string flag = temp_path("plant-hold-");
  std::string recipe = recipe_with(
      "plant", "[ -e " + flag + "$KESP_STATION ] && { : >" + flag + "held; sleep 10; }; printf %s \"$KESP_SERIAL\"");
  std::vector<std::string> reports;
  auto station = [&](int n, int run) {
    std::string rep = temp_path("plant-" + std::to_string(n) + "-" + std::to_string(run) + ".jsonl");
    reports.push_back(rep);
    return std::make_unique<batch_process>(std::vector<std::string>{
        "--station", "--settle", "0.15", "--db", url, "--serials", "PL{:05}", "--station-name",
        "st" + std::to_string(n), "--report", rep, "-q", "-r", recipe,
        sim.address(static_cast<uint32_t>(2 * n)), sim.address(static_cast<uint32_t>(2 * n + 1))});
  };
  std::vector<std::unique_ptr<batch_process>> stations;
  for (int n = 0; n < 4; ++n) stations.push_back(station(n, 0));
  // Station 0 is killed at work and started again.
  ASSERT_TRUE(wait_for_count(reports[0], "\"type\":\"unit\"", 3, std::chrono::seconds(20)));
  write_text("plant-hold-st0", "");
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       access((flag + "held").c_str(), F_OK) != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "station 0 began no unit";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stations[0]->signal(SIGKILL);
  unlink((flag + "st0").c_str());
  EXPECT_EQ(stations[0]->wait(std::chrono::seconds(5)), 128 + SIGKILL);
  stations[0] = station(0, 1);
  // Once it has marked its unit abandoned, the station is up.
  {
    std::string why;
    auto watch = unit_store::open(url, &why);
    ASSERT_NE(watch, nullptr) << why;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (one(*watch, "SELECT COUNT(*) FROM units WHERE station = 'st0' AND result = "
                       "'unfinished'") != "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << stations[0]->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The database goes away for a while, mid-run.
  ASSERT_TRUE(wait_for_count(reports[1], "\"type\":\"unit\"", 4, std::chrono::seconds(20)));
  ASSERT_EQ(run_program({"/bin/bash", KESP_PG_SERVER, "halt", server().dir}, std::chrono::seconds(40))
                .status,
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run_result up =
      run_program({"/bin/bash", KESP_PG_SERVER, "start", server().dir}, std::chrono::seconds(60));
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(wait_for_count(reports[2], "\"type\":\"unit\"", 8, std::chrono::seconds(20)))
      << "no units after the database came back: " << stations[2]->out() << stations[2]->err();
  for (auto &s : stations) s->signal(SIGTERM);
  for (auto &s : stations) {
    int status = s->wait(std::chrono::seconds(30));
    EXPECT_TRUE(status == 0 || status == 1) << status << s->out() << s->err();
  }
  sim.stop();

  std::string why;
  auto store = unit_store::open(url, &why);
  ASSERT_NE(store, nullptr) << why;
  db_rows rows;
  ASSERT_EQ(store->query("SELECT serial, result, station FROM units", {}, &rows), "");
  std::set<std::string> serials;
  std::map<std::string, std::string> result_of;
  std::multiset<std::string> passed_crcs;
  for (const db_row &row : rows.rows) {
    ASSERT_TRUE(row[0]);
    EXPECT_TRUE(serials.insert(*row[0]).second) << "serial handed out twice: " << *row[0];
    std::string result = row[1].value_or("");
    EXPECT_TRUE(result == "passed" || result == "failed" || result == "abandoned")
        << *row[0] << " is " << result;
    result_of[*row[0]] = result;
    if (result == "passed") passed_crcs.insert(flash_crc(*row[0]));
  }
  EXPECT_GE(serials.size(), 20U);
  // The numbers handed out are 1..N, none skipped.
  EXPECT_EQ(one(*store, "SELECT MAX(serial_number) FROM units"), std::to_string(serials.size()));
  EXPECT_NE(one(*store, "SELECT COUNT(*) FROM units WHERE result = 'abandoned'"), "0")
      << "the killed station's unit at work is not marked abandoned";
  EXPECT_NE(one(*store, "SELECT COUNT(*) FROM units WHERE result = 'failed'"), "0");
  // Every unit a report names has its row, with the report's result.
  // The killed run's last ends may not have reached the database before
  // SIGKILL: those units are abandoned.
  for (const std::string &path : reports) {
    report rep = read_report(path);
    bool killed = path == reports[0];
    for (const json &u : rep.units) {
      std::string serial = u["serial"].get<std::string>();
      ASSERT_TRUE(result_of.contains(serial)) << "no row for " << serial;
      if (killed && result_of[serial] == "abandoned") continue;
      EXPECT_EQ(result_of[serial], u["result"]) << serial << " in " << path;
    }
  }
  // Each passed unit's flash left in a board, as the simulator saw it.
  std::multiset<std::string> left;
  std::istringstream in(sim.log());
  for (std::string line; std::getline(in, line);) {
    if (line.find("left (start request): nor crc32=") != std::string::npos) {
      left.insert(line.substr(line.size() - 8));
    }
  }
  for (const std::string &crc : passed_crcs) {
    EXPECT_GE(left.count(crc), passed_crcs.count(crc)) << crc;
  }
}

}  // namespace station_record
