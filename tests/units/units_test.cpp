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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "batch_support.h"
#include "serial_claims.h"
#include "support.h"
#include "text.h"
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

// A fresh record on each engine, for the cases that hold both to the same
// verdicts: a SQLite file and, where the suite's server runs, a database
// of its own. A server that should run and did not fails the case.
struct engine {
  bool pg = false;
  std::string db;
};

std::vector<engine> engines(const std::string &name) {
  std::vector<engine> out = {{.pg = false, .db = temp_path(name + ".db")}};
  std::string skip;
  if (std::string url = fresh_pg(&skip); !url.empty()) {
    out.push_back({.pg = true, .db = url});
  } else if (skip.starts_with("FAILED")) {
    ADD_FAILURE() << skip;
  } else {
    std::cout << "PostgreSQL not available, SQLite only: " << skip << "\n";
  }
  return out;
}

// How many of the indexes schema version 2 added the record holds.
const char *new_indexes(const engine &e) {
  return e.pg ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname IN ('units_started', "
                "'units_station')"
              : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                "('units_started', 'units_station')";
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
  s.flags = "40000000";
  s.flash_address = "00010000";
  s.image = "app, \"v2\".bin";
  s.size = 4096;
  s.sha256 = std::string(64, 'a');
  s.result = "passed";
  s.flash_id = "0101";
  s.error = 0;
  s.error_text = "no error";
  s.crc = "12345678";
  s.target_crc = "12345678";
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

// Pools that could hand one serial to two units, whatever their spelling.
TEST(SerialFormat, SharedSerialsFoundWhateverTheSpelling) {
  struct row {
    const char *a, *b;
    const char *shared;  // "" when none
  };
  const row rows[] = {
      {.a = "KX{:06}", .b = "KX{:006}", .shared = "KX000001"},
      {.a = "A{:03},123-125", .b = "A1{:02},23-23", .shared = "A123"},
      {.a = "A1{:02},23-23", .b = "A{:03},123-125", .shared = "A123"},
      {.a = "A{:03},124-125", .b = "A1{:02},23-23", .shared = ""},
      {.a = "{:02}7,10-19", .b = "1{:02},50-99", .shared = "157"},
      {.a = "KX{:06},1-500", .b = "KX{:06},501-999", .shared = ""},
      {.a = "KX{:06}", .b = "KY{:06}", .shared = ""},
      {.a = "KX{:06}", .b = "KX{:07}", .shared = ""},
      {.a = "A{:02}", .b = "AB{:01}", .shared = ""},
      {.a = "{:018}", .b = "{:018},999999999999999999-999999999999999999",
       .shared = "999999999999999999"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(shared_serial(pool_of(r.a), pool_of(r.b)), r.shared) << r.a << " / " << r.b;
  }
}

// Serial pools and station names claimed in the record, on each engine.
TEST(UnitStore, ClaimsOfSerialsAndNames) {
  for (const engine &e : engines("claims")) {
    const std::string &db = e.db;
    SCOPED_TRACE(db);
    std::string why;
    auto store = unit_store::open(db, &why);
    ASSERT_NE(store, nullptr) << why;
    serial_pool pool = pool_of("KX{:06}");
    ASSERT_EQ(claim_serials(*store, &pool), "");
    begun_unit b;
    ASSERT_EQ(store->begin_unit({.station = "st", .slot = "a", .unit_number = 1}, &pool, &b), "");
    // The same format spelt otherwise goes on with the record's numbers.
    serial_pool respelt = pool_of("KX{:006}");
    ASSERT_EQ(claim_serials(*store, &respelt), "");
    EXPECT_EQ(respelt.format, "KX{:06}");
    ASSERT_EQ(store->begin_unit({.station = "st", .slot = "a", .unit_number = 2}, &respelt, &b), "");
    EXPECT_EQ(b.serial, "KX000002");
    serial_pool other = pool_of("KX00{:04}");
    why = claim_serials(*store, &other);
    EXPECT_NE(why.find("KX{:06} (numbers 1 to 999999) makes serials this one makes too, such as KX000001"),
              std::string::npos) << why;
    // A pool that was never claimed meets a serial made already: refused,
    // and said to close the station, not tried again with every board.
    b = begun_unit{};
    why = store->begin_unit({.station = "st", .slot = "a", .unit_number = 3},
                            &*std::make_unique<serial_pool>(pool_of("KX0{:05},2-9")), &b);
    EXPECT_TRUE(b.serials_clash) << why;
    EXPECT_NE(why.find("serial KX000002 of KX0{:05} is a unit's of station st already"),
              std::string::npos) << why;

    auto first = station_claim::take(db, "line-1", &why);
    ASSERT_NE(first, nullptr) << why;
    EXPECT_EQ(station_claim::take(db, "line-1", &why), nullptr);
    EXPECT_NE(why.find("a station named line-1 is running on this record (host "), std::string::npos)
        << why;
    EXPECT_NE(why.find(", process " + std::to_string(getpid()) + ", since "), std::string::npos)
        << why;
    EXPECT_NE(station_claim::take(db, "line-2", &why), nullptr) << why;
    first.reset();
    EXPECT_NE(station_claim::take(db, "line-1", &why), nullptr) << why;
  }
}

// The one rule for outside text: what the report's JSON writer makes of
// it, byte for byte, and a cut that never splits a character.
TEST(UnitText, InvalidUtf8ReplacedAsTheReportDoes) {
  const std::string R = "\xef\xbf\xbd";
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {.in = "plain", .out = "plain"},
      {.in = "Fehler: \xe4\xf6\xfc", .out = "Fehler: " + R + R + R},  // Latin-1
      {.in = "\xe2\x82\xac\xe2\x82", .out = "\xe2\x82\xac" + R},      // a character cut at the end
      {.in = "\x82\xac ok", .out = R + R + " ok"},                    // and at the start
      {.in = "\xe2\x82x", .out = R + "x"},                            // broken off, then ASCII
      {.in = "\xc0\xaf", .out = R + R},                               // overlong /
      {.in = "\xed\xa0\x80", .out = R + R + R},                       // a surrogate
      {.in = "\xf4\x90\x80\x80", .out = R + R + R + R},               // past U+10FFFF
      {.in = "\xf0\x9f\x98\x80\xff", .out = "\xf0\x9f\x98\x80" + R},
      {.in = "\xe6\x97\xa5\xe6\x9c\xac", .out = "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(valid_utf8(r.in), r.out) << r.in;
    std::string dumped =
        nlohmann::json(r.in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(dumped, nlohmann::json(r.out).dump()) << r.in;
  }
  // Every byte pair and a seeded run of longer noise agree with the writer too.
  for (unsigned seed = 0; seed < 2000; ++seed) {
    std::string noise = seed < 256 ? std::string{static_cast<char>(seed), '\x80'}
                                   : pattern_bytes(1 + seed % 13, seed);
    std::string dumped =
        nlohmann::json(noise).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(dumped, nlohmann::json(valid_utf8(noise)).dump()) << seed;
  }
  const std::string euros = "\xe2\x82\xac\xe2\x82\xac";
  EXPECT_EQ(utf8_tail(euros, 6), euros);
  EXPECT_EQ(utf8_tail(euros, 5), "\xe2\x82\xac");
  EXPECT_EQ(utf8_tail(euros, 4), "\xe2\x82\xac");
  EXPECT_EQ(utf8_tail(euros, 3), "\xe2\x82\xac");
  EXPECT_EQ(utf8_tail(euros, 2), "");
  // Not UTF-8 there: the cut falls where it may.
  const std::string noise = std::string(5, '\x80') + "a";
  EXPECT_EQ(utf8_tail(noise, 5), noise.substr(4));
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

TEST(UnitStore, SerialRangeRunsOut) {
  for (const engine &e : engines("runout")) {
    SCOPED_TRACE(e.db);
    run_out(e.db);
  }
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

TEST(UnitStore, NewerSchemaRefused) {
  for (const engine &e : engines("newer")) {
    SCOPED_TRACE(e.db);
    newer_refused(e.db);
  }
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

TEST(UnitStore, OlderSchemaMigrated) {
  for (const engine &e : engines("older")) {
    SCOPED_TRACE(e.db);
    older_migrated(e.db, new_indexes(e));
  }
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
  // Its end is written after the outage, as of when it ended.
  const std::string ended = unit_time_now();
  rec.end_unit(unit, unit_result::passed, "", "", ended);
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
  EXPECT_EQ(
      one(*store, "SELECT ended FROM units WHERE id = CAST(? AS BIGINT)", {std::to_string(unit)}),
      ended);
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

// The station's row is written when it changes and at every beat, never
// for an announcement that repeats the last: a station announces on every
// tick of its loop, and the record must not take a write for each.
void station_row_written(const engine &e) {
  std::string why;
  auto store = unit_store::open(e.db, &why);
  ASSERT_NE(store, nullptr) << why;
  // Every write of the row leaves a line in row_writes.
  const char *counting_pg[] = {
      "CREATE TABLE row_writes (n INT)",
      "CREATE FUNCTION count_row() RETURNS trigger AS $$ BEGIN INSERT INTO row_writes VALUES (1);"
      " RETURN NEW; END $$ LANGUAGE plpgsql",
      "CREATE TRIGGER counted AFTER INSERT OR UPDATE ON stations FOR EACH ROW EXECUTE FUNCTION"
      " count_row()"};
  const char *counting_sqlite[] = {
      "CREATE TABLE row_writes (n INT)",
      "CREATE TRIGGER counted_insert AFTER INSERT ON stations BEGIN INSERT INTO row_writes"
      " VALUES (1); END",
      "CREATE TRIGGER counted_update AFTER UPDATE ON stations BEGIN INSERT INTO row_writes"
      " VALUES (1); END"};
  for (const char *sql : e.pg ? std::span<const char *const>(counting_pg)
                              : std::span<const char *const>(counting_sqlite)) {
    ASSERT_EQ(store->query(sql, {}, nullptr), "") << sql;
  }
  auto writes = [&] { return std::stoll(one(*store, "SELECT COUNT(*) FROM row_writes")); };
  auto wait_writes = [&](int64_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         writes() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return writes();
  };
  station_row row{.name = "", .host = "bench-3", .pid = 4242, .started = "2026-12-09T08:00:00.000Z",
                  .recipe = "board.recipe", .images = "[]",
                  .slots = R"([{"label":"a","state":"WAITING","unit":"","since":"x"}])"};
  {
    unit_recorder rec(e.db, "line-r", std::nullopt);
    rec.set_beat(std::chrono::hours(1));
    ASSERT_EQ(rec.start(), "");
    for (int i = 0; i < 100; ++i) rec.announce(row);
    EXPECT_EQ(wait_writes(1), 1);
    row.slots = R"([{"label":"a","state":"FLASHING 1/2","unit":"KX1","since":"y"}])";
    for (int i = 0; i < 100; ++i) rec.announce(row);
    // Only the changes: the repeats were dropped as they came. (Changes
    // that come faster than the record takes them are written as the last.)
    EXPECT_EQ(wait_writes(2), 2);
    row.slots = R"([{"label":"a","state":"PASSED","unit":"KX1","since":"z"}])";
    for (int i = 0; i < 100; ++i) rec.announce(row);
    EXPECT_EQ(wait_writes(3), 3);
    EXPECT_EQ(one(*store, "SELECT name || ' ' || host || ' ' || pid || ' ' || slots FROM stations"),
              "line-r bench-3 4242 " + row.slots);
  }
  // Unchanged, the row is written again at every beat, so that its age
  // tells whether the station lives.
  unit_recorder rec(e.db, "line-r", std::nullopt);
  rec.set_beat(std::chrono::milliseconds(50));
  ASSERT_EQ(rec.start(), "");
  rec.announce(row);
  EXPECT_GE(wait_writes(8), 8);
}

TEST(UnitRecorder, StationRowWrittenOnChangeAndBeat) {
  for (const engine &e : engines("station-row")) {
    SCOPED_TRACE(e.db);
    station_row_written(e);
  }
}

// A record the database refuses for what it holds goes in with less: the
// step without its texts, the unit's end without its reason, never an
// unfinished unit; and it is said.
void refused_texts_dropped(const std::string &db, const std::vector<std::string> &refusing) {
  {
    std::string why;
    auto store = unit_store::open(db, &why);
    ASSERT_NE(store, nullptr) << why;
    for (const std::string &sql : refusing) ASSERT_EQ(store->query(sql, {}, nullptr), "") << sql;
  }
  unit_recorder rec(db, "line-r", pool_of("RF{:03}"));
  ASSERT_EQ(rec.start(), "");
  rec.begin_unit("s1", 1);
  std::optional<begin_answer> a = next_answer(rec, 15000);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->error, "");
  step_record st = sample_step(a->unit.id, 1);
  st.result = "failed";
  st.failure = "local";
  st.error_text = "refuse me";
  rec.record_step(st);
  rec.end_unit(a->unit.id, unit_result::failed, "local", "refuse me", "2026-12-01T08:00:00.123Z");
  ASSERT_TRUE(rec.flush(20000)) << rec.health().error;
  EXPECT_TRUE(rec.health().refused.starts_with(
      "a record could not be written whole: the end of unit RF001 (failed) is stored without its "
      "reason: "))
      << rec.health().refused;
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(one(*store,
                "SELECT result || ' ' || failure || ' ' || ended || ' ' ||"
                " COALESCE(reason, '-') FROM units"),
            "failed local 2026-12-01T08:00:00.123Z -");
  EXPECT_EQ(one(*store,
                "SELECT result || ' ' || failure || ' ' || board || ' ' ||"
                " COALESCE(error_text, '-') FROM steps"),
            "failed local  -");
}

TEST(UnitRecorder, RefusedTextsDropped) {
  for (const engine &e : engines("refused")) {
    SCOPED_TRACE(e.db);
    refused_texts_dropped(
        e.db, e.pg ? std::vector<std::string>{"ALTER TABLE units ADD CHECK (reason <> 'refuse me')",
                                              "ALTER TABLE steps ADD CHECK (error_text <> 'refuse me')"}
                   : std::vector<std::string>{
                         "CREATE TRIGGER refuse_units BEFORE UPDATE ON units WHEN NEW.reason = "
                         "'refuse me' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         "CREATE TRIGGER refuse_steps BEFORE INSERT ON steps WHEN NEW.error_text = "
                         "'refuse me' BEGIN SELECT RAISE(ABORT, 'refused'); END"});
  }
}

TEST(UnitData, CommandsThatFailTheUnit) {
  struct row {
    const char *name;
    const char *command;
    int timeout_ms;
    uint64_t max_bytes;
    const char *reason;  // the start of the failure, "" when it passes
    const char *image = nullptr;
    const char *folder = ".";  // where it runs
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
      {.name = "folder gone",
       .command = "echo x",
       .timeout_ms = 10000,
       .max_bytes = 4096,
       .reason = "the command exited with status 126: cannot enter the recipe's folder ",
       .folder = "/nonexistent/kesp-recipes"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unit_data_run run;
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(
        run.start(r.command,
                  {.serial = "KX$(touch pwned)",
                   .unit = "7",
                   .slot = "s 2",
                   .station = "line;a",
                   .folder = r.folder},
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
      const char *failure, *reason, *failure_class;
    };
    const unit_row units[] = {
        {.station = "line-a",
         .slot = "s1",
         .started = "2026-12-07T09:00:00.000Z",
         .result = unit_result::passed,
         .failure = "",
         .reason = "",
         .failure_class = ""},
        {.station = "line-a",
         .slot = "s2",
         .started = "2026-12-08T09:00:00.000Z",
         .result = unit_result::failed,
         .failure = "target_error",
         .reason = "flash differs, \"twice\"",
         .failure_class = "part"},
        {.station = "line-b",
         .slot = "s1",
         .started = "2026-12-08T10:00:00.000Z",
         .result = unit_result::abandoned,
         .failure = "abandoned",
         .reason = "station stopped",
         .failure_class = "station"},
    };
    int n = 0;
    for (const unit_row &u : units) {
      begun_unit b;
      ASSERT_EQ(
          store_->begin_unit({.station = u.station, .slot = u.slot, .unit_number = ++n}, &pool, &b),
          "");
      ASSERT_EQ(store_->record_step(sample_step(b.id, 1)), "");
      ASSERT_EQ(store_->end_unit(b.id, u.result, u.failure, u.reason, unit_time_now(),
                                 u.failure_class),
                "");
      one(*store_, "UPDATE units SET started = ? WHERE id = CAST(? AS BIGINT) RETURNING id",
          {std::string(u.started), std::to_string(b.id)});
    }
  }
  // Times without a zone are the local time: TZ is set, never inherited.
  run_result units(std::vector<std::string> args, const std::string &tz = "UTC0") {
    args.insert(args.begin(), {"/usr/bin/env", "TZ=" + tz, KESP_UNITS_BINARY, "--db", db_});
    return run_program(args);
  }
  std::string db_;
  std::unique_ptr<unit_store> store_;
};

// A second step for LK0002: failed, with a long image name and reason
// that the compact form cuts, and the unit's kept data over two lines.
void add_failed_kept_step(unit_store &store) {
  step_record s = sample_step(2, 2);
  s.mode = "update";
  s.flash_address = "00003000";
  s.image = "$(./make-unit-data --mac-from-serial)";
  s.size = 22;
  s.sha256 = std::string(64, 'b');
  s.result = "failed";
  s.failure = "target_error";
  s.failure_class = "part";
  s.reason = "erase error (error 2, addr = 3000) on every attempt: the flash wears out";
  s.error = 2;
  s.error_text = "erase error";
  s.sent = 22;
  s.attempts = 3;
  s.seconds = 1.5;
  s.kept = "serial=LK0002\nmac=02:00:00:00:00:02\n";
  ASSERT_EQ(store.record_step(s), "");
}

TEST_F(Lookup, HistoryCompactAndLong) {
  // The end is the record's own clock: fixed here, so that the whole text
  // is known.
  one(*store_, "UPDATE units SET ended = '2026-12-08T09:00:05.000Z' WHERE serial = 'LK0002'"
               " RETURNING id");
  add_failed_kept_step(*store_);
  run_result r = units({"history", "LK0002"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One line per step, its result and failure cut to fit 100 columns and
  // the image's name from its start; the kept data whole, its line breaks
  // shown.
  EXPECT_EQ(r.out, R"(serial LK0002: failed (part: target_error)
  station line-a, slot s2 (127.0.0.1), unit 2 (id 2)
  started 2026-12-08T09:00:00.000Z, ended 2026-12-08T09:00:05.000Z
  reason: flash differs, "twice"
STEP  BOARD MODE        ADDRESS  IMAGE                SIZE   SECS RESULT
1/2   b1    program nor 00010000 app, "v2".bin        4096   0.25 passed
2/2   b1    update nor  00003000 ...-from-serial)       22   1.50 failed, part: erase error (erro...
      kept: serial=LK0002\nmac=02:00:00:00:00:02\n
)");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("      kept: ")) {
      EXPECT_LE(line.size(), 100U) << line;
    }
  }

  r = units({"history", "--long", "LK0002"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every column, unit fields indented by two and step fields by four.
  EXPECT_EQ(r.out, R"(serial LK0002
  unit id:       2
  serial format: LK{:04}
  serial number: 2
  station:       line-a
  slot:          s2
  unit number:   2
  started:       2026-12-08T09:00:00.000Z
  ended:         2026-12-08T09:00:05.000Z
  result:        failed
  failure:       target_error
  reason:        flash differs, "twice"
  failure class: part
  step 1/2:
    board:         b1
    address:       127.0.0.1
    mode:          program
    device:        nor
    flags:         40000000
    flash_address: 00010000
    image:         app, "v2".bin
    size:          4096
    sha256:        aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
    result:        passed
    failure:       -
    reason:        -
    flash_id:      0101
    error:         0
    error_text:    no error
    crc:           12345678
    target_crc:    12345678
    sent:          4096
    attempts:      1
    started:       2026-12-08T10:00:00.000Z
    seconds:       0.25
    failure_class: -
    kept:          -
  step 2/2:
    board:         b1
    address:       127.0.0.1
    mode:          update
    device:        nor
    flags:         40000000
    flash_address: 00003000
    image:         $(./make-unit-data --mac-from-serial)
    size:          22
    sha256:        bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
    result:        failed
    failure:       target_error
    reason:        erase error (error 2, addr = 3000) on every attempt: the flash wears out
    flash_id:      0101
    error:         2
    error_text:    erase error
    crc:           12345678
    target_crc:    12345678
    sent:          22
    attempts:      3
    started:       2026-12-08T10:00:00.000Z
    seconds:       1.5
    failure_class: part
    kept:          serial=LK0002\nmac=02:00:00:00:00:02\n
)");

  r = units({"history", "LK9999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kesp-units: no unit has the serial LK9999\n");
}

TEST_F(Lookup, YieldGroupedOverAPeriod) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each group's fields after the title
    const char *tz = "UTC0";
  };
  const row rows[] = {
      {.args = {"yield"},
       .lines = {"line-a 2 1 1 0 0 0 0 50.0%", "line-b 1 0 0 0 0 1 0 -", "all 3 1 1 0 0 1 0 50.0%"}},
      {.args = {"yield", "--by", "slot"},
       .lines = {"line-a/s1 1 1 0 0 0 0 0 100.0%", "line-a/s2 1 0 1 0 0 0 0 0.0%",
                 "line-b/s1 1 0 0 0 0 1 0 -", "all 3 1 1 0 0 1 0 50.0%"}},
      {.args = {"yield", "--by", "day", "--since", "2026-12-08"},
       .lines = {"2026-12-08 2 0 1 0 0 1 0 0.0%", "all 2 0 1 0 0 1 0 0.0%"}},
      {.args = {"yield", "--by", "failure", "--until", "2026-12-08T09"},
       .lines = {"passed 1 1 0 0 0 0 0 100.0%", "target_error 1 0 1 0 0 0 0 0.0%", "all 2 1 1 0 0 0 0 50.0%"}},
      // A zone is read as written, whatever TZ says.
      {.args = {"yield", "--since", "2026-12-08Z"},
       .lines = {"line-a 1 0 1 0 0 0 0 0.0%", "line-b 1 0 0 0 0 1 0 -", "all 2 0 1 0 0 1 0 0.0%"},
       .tz = "HST10"},
      {.args = {"yield", "--since", "2026-12-08T09:00:00.001Z"},
       .lines = {"line-b 1 0 0 0 0 1 0 -", "all 1 0 0 0 0 1 0 -"}},
      // 08:30 to 09:00:00.000 UTC, the last millisecond in.
      {.args = {"yield", "--since", "2026-12-08T09:30+01:00", "--until",
                "2026-12-08T10:00:00.000+01:00"},
       .lines = {"line-a 1 0 1 0 0 0 0 0.0%", "all 1 0 1 0 0 0 0 0.0%"}},
      {.args = {"yield", "--until", "2026-12-07T23:59:59-1000"},
       .lines = {"line-a 2 1 1 0 0 0 0 50.0%", "all 2 1 1 0 0 0 0 50.0%"}},
      // Honolulu's 7 December starts at 10:00 UTC, after unit 1 started.
      {.args = {"yield", "--since", "2026-12-07"},
       .lines = {"line-a 1 0 1 0 0 0 0 0.0%", "line-b 1 0 0 0 0 1 0 -", "all 2 0 1 0 0 1 0 0.0%"},
       .tz = "HST10"},
      {.args = {"yield", "--since", "2026-12-07", "--utc"},
       .lines = {"line-a 2 1 1 0 0 0 0 50.0%", "line-b 1 0 0 0 0 1 0 -", "all 3 1 1 0 0 1 0 50.0%"},
       .tz = "HST10"},
      {.args = {"yield", "--by", "day"},
       .lines = {"2026-12-06 1 1 0 0 0 0 0 100.0%", "2026-12-07 1 0 1 0 0 0 0 0.0%",
                 "2026-12-08 1 0 0 0 0 1 0 -", "all 3 1 1 0 0 1 0 50.0%"},
       .tz = "HST10"},
      {.args = {"yield", "--by", "day", "--utc"},
       .lines = {"2026-12-07 1 1 0 0 0 0 0 100.0%", "2026-12-08 2 0 1 0 0 1 0 0.0%", "all 3 1 1 0 0 1 0 50.0%"},
       .tz = "HST10"},
      // A zone a quarter of an hour off: 09:00 UTC is 14:45 there.
      {.args = {"yield", "--by", "day", "--since", "2026-12-08T14:45"},
       .lines = {"2026-12-08 2 0 1 0 0 1 0 0.0%", "all 2 0 1 0 0 1 0 0.0%"},
       .tz = "<+0545>-5:45"},
  };
  for (const row &r : rows) {
    run_result got = units(r.args, r.tz);
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> lines;
    std::istringstream in(got.out);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("UNITS  PASSED  FAILED OPERATOR STATION ABANDONED UNFINISHED  YIELD"),
              std::string::npos);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word, joined;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      lines.push_back(joined);
    }
    EXPECT_EQ(lines, r.lines) << got.out;
  }
}

// The fields of yield's last line, "all ...", or "".
std::string yield_total(const std::string &out) {
  size_t at = out.rfind("\nall ");
  if (at == std::string::npos) return "";
  std::istringstream words(out.substr(at + 1));
  std::string word, joined;
  while (words >> word) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Operator interrupts and the station's own mistakes are counted apart
// from the units' failures, and not in the yield.
TEST_F(Lookup, YieldCountsTheUnitsFailuresApart) {
  const struct {
    const char *station, *slot;
    unit_result result;
    const char *failure, *failure_class;
  } more[] = {
      {"line-a", "s1", unit_result::failed, "interrupted", "operator"},
      {"line-a", "s2", unit_result::failed, "local", "station"},
      {"line-b", "s1", unit_result::failed, "connection", "link"},
      {"line-b", "s1", unit_result::passed, "", ""},
  };
  int n = 10;
  for (const auto &u : more) {
    begun_unit b;
    ASSERT_EQ(store_->begin_unit({.station = u.station, .slot = u.slot, .unit_number = ++n},
                                 nullptr, &b),
              "");
    ASSERT_EQ(store_->end_unit(b.id, u.result, u.failure, "", unit_time_now(), u.failure_class),
              "");
  }
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } rows[] = {
      {.args = {"yield"},
       .lines = {"STATION UNITS PASSED FAILED OPERATOR STATION ABANDONED UNFINISHED YIELD",
                 "line-a 4 1 1 1 1 0 0 50.0%", "line-b 3 1 1 0 0 1 0 50.0%",
                 "all 7 2 2 1 1 1 0 50.0%"}},
      // The abandoned unit's class is the station's: it stopped.
      {.args = {"yield", "--by", "class"},
       .lines = {"CLASS UNITS PASSED FAILED OPERATOR STATION ABANDONED UNFINISHED YIELD",
                 "link 1 0 1 0 0 0 0 0.0%", "operator 1 0 0 1 0 0 0 -",
                 "part 1 0 1 0 0 0 0 0.0%", "passed 2 2 0 0 0 0 0 100.0%",
                 "station 2 0 0 0 1 1 0 -", "all 7 2 2 1 1 1 0 50.0%"}},
  };
  for (const auto &r : rows) {
    run_result got = units(r.args);
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> lines;
    std::istringstream in(got.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word, joined;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      lines.push_back(joined);
    }
    EXPECT_EQ(lines, r.lines) << got.out;
  }
}

// A record of schema version 1 or 2, which kesp-units reads as it is:
// the classes and kept data it lacks read as NULL, its failures count as
// the units' own, and the record is left at its version.
void old_schema_read(const std::string &db, int version) {
  std::string why;
  {
    auto old = unit_store::open(db, &why, version);
    ASSERT_NE(old, nullptr) << why;
    serial_pool pool = pool_of("OS{:02}");
    for (unit_result result : {unit_result::passed, unit_result::failed}) {
      begun_unit b;
      ASSERT_EQ(old->begin_unit({.station = "old", .slot = "s1", .unit_number = 1}, &pool, &b), "");
      step_record s = sample_step(b.id, 1);
      if (result == unit_result::failed) {
        s.result = "failed";
        s.failure = "target_error";
        s.reason = "erase error (error 2, addr = 10000)";
      }
      // What this build writes besides goes nowhere in an older record.
      s.failure_class = "part";
      s.kept = "mac=02:00:00:00:00:01";
      ASSERT_EQ(old->record_step(s), "");
      ASSERT_EQ(old->end_unit(b.id, result, s.failure.value_or(""), s.reason.value_or(""),
                              unit_time_now(), "part"),
                "");
    }
  }
  auto lookup = [&db](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "TZ=UTC0", KESP_UNITS_BINARY, "--db", db});
    return run_program(args);
  };
  run_result r = lookup({"yield"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(yield_total(r.out), "all 2 1 1 0 0 0 0 50.0%") << r.out;
  r = lookup({"yield", "--by", "class"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nfailed "), std::string::npos) << r.out;
  r = lookup({"history", "OS02"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("serial OS02: failed (target_error)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" target_error: erase"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
  r = lookup({"history", "--long", "OS02"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  failure class: -\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    kept:          -\n"), std::string::npos) << r.out;
  for (const char *what : {"units", "steps"}) {
    r = lookup({"export", what});
    EXPECT_EQ(r.status, 0) << r.err;
    auto csv = read_csv(r.out);
    ASSERT_EQ(csv.size(), 3U) << r.out;
    auto at = std::find(csv[0].begin(), csv[0].end(), "failure_class");
    ASSERT_NE(at, csv[0].end()) << r.out;
    EXPECT_EQ(csv[2][static_cast<size_t>(at - csv[0].begin())], "");
  }
  int schema = 0;
  auto reader = unit_store::open_for_reading(db, &why, &schema);
  ASSERT_NE(reader, nullptr) << why;
  EXPECT_EQ(schema, version) << "a lookup migrated the record";
}

TEST_F(Lookup, OlderSchemasReadAsTheyAre) {
  for (int version : {1, 2}) {
    for (const engine &e : engines("old-" + std::to_string(version))) {
      SCOPED_TRACE(e.db + " version " + std::to_string(version));
      old_schema_read(e.db, version);
    }
  }
}

TEST_F(Lookup, ExportIsRfc4180) {
  run_result r = units({"export", "units"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(",\"flash differs, \"\"twice\"\"\",part\r\n"), std::string::npos) << r.out;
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

// A lookup beside a station, on a record of schema version 1: it reads
// what is committed while a writer holds its transaction, and it leaves the
// record as it found it, never migrated.
void read_beside_a_writer(const std::string &db, const char *index_query) {
  std::string why;
  auto writer = unit_store::open(db, &why, 1);
  ASSERT_NE(writer, nullptr) << why;
  begun_unit b;
  ASSERT_EQ(writer->begin_unit({.station = "st", .slot = "a", .unit_number = 1}, nullptr, &b), "");
  ASSERT_EQ(writer->end_unit(b.id, unit_result::passed, "", ""), "");
  bool pg = writer->postgres();
  // A migration would wait for EXCLUSIVE; a reader does not.
  for (const char *sql :
       {pg ? "BEGIN" : "BEGIN IMMEDIATE", pg ? "LOCK TABLE units IN EXCLUSIVE MODE" : "SELECT 1",
        "INSERT INTO units (station, slot, unit_number, started, result)"
        " VALUES ('st', 'b', 2, '2026-12-08T10:00:00.000Z', 'unfinished')"}) {
    ASSERT_EQ(writer->query(sql, {}, nullptr), "") << sql;
  }
  std::vector<std::string> lookup = {"/usr/bin/env", "TZ=UTC0", KESP_UNITS_BINARY,
                                     "--db",         db,        "yield"};
  run_result r = run_program(lookup, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(yield_total(r.out), "all 1 1 0 0 0 0 0 100.0%") << r.out;
  ASSERT_EQ(writer->query("COMMIT", {}, nullptr), "");

  struct stat before {};
  std::string bytes;
  if (!pg) {
    // The station gone, everything is in the file, which no one may write.
    writer.reset();
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    ASSERT_EQ(stat(db.c_str(), &before), 0);
    bytes = read_file(db);
  }
  // Local days and a bound in the statements each engine runs.
  lookup.insert(lookup.end(), {"--by", "day", "--since", "2026-12-08T11:00+01:00"});
  r = run_program(lookup, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(yield_total(r.out), "all 2 1 0 0 0 0 1 100.0%") << r.out;
  EXPECT_NE(r.out.find("\n2026-12-08 "), std::string::npos) << r.out;
  r = run_program({KESP_UNITS_BINARY, "--db", db, "history", "nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kesp-units: no unit has the serial nothing\n");
  if (!pg) {
    struct stat after {};
    ASSERT_EQ(stat(db.c_str(), &after), 0);
    EXPECT_TRUE(read_file(db) == bytes) << "a lookup wrote the record";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  int schema = 0;
  auto reader = unit_store::open_for_reading(db, &why, &schema);
  ASSERT_NE(reader, nullptr) << why;
  EXPECT_EQ(schema, 1) << "a lookup migrated the record";
  EXPECT_EQ(one(*reader, index_query), "0");
  EXPECT_NE(reader->query("INSERT INTO meta (key, value) VALUES ('x', 'y')", {}, nullptr), "")
      << "a reader could write";
}

TEST_F(Lookup, ReadsBesideAWriterAndMigratesNothing) {
  for (const engine &e : engines("beside")) {
    SCOPED_TRACE(e.db);
    read_beside_a_writer(e.db, new_indexes(e));
  }
}

// Someone else's record in a folder a lookup may only read: SQLite cannot
// make the -shm file a read-only connection to a WAL file wants.
TEST_F(Lookup, ReadOnlyFileInAReadOnlyFolder) {
  const char *runuser = "/usr/sbin/runuser";
  if (geteuid() != 0 || access(runuser, X_OK) != 0) {
    GTEST_SKIP() << "reads as nobody a record it may not write: takes root and runuser";
  }
  store_.reset();  // the last connection folds the -wal into the file
  char tmpl[] = "/tmp/kesp-read-only.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string program = dir + "/kesp-units";
  const std::string record = dir + "/record/lookup.db";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/record").c_str(), 0755), 0);
  // Copied, since the build folder may be closed to nobody.
  write_file(program, read_file(KESP_UNITS_BINARY));
  write_file(record, read_file(db_));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(chmod(record.c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir + "/record").c_str(), 0555), 0);
  // A /tmp mounted noexec runs nothing.
  run_result runs = run_program({runuser, "-u", "nobody", "--", program, "--version"});
  if (runs.status == 0) {
    run_result r = run_program({runuser, "-u", "nobody", "--", program, "--db", record, "yield"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(yield_total(r.out), "all 3 1 1 0 0 1 0 50.0%") << r.out;
  }
  chmod((dir + "/record").c_str(), 0755);
  std::filesystem::remove_all(dir);
  if (runs.status != 0) GTEST_SKIP() << "nobody cannot run a program in /tmp: " << runs.err;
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
      {.args = {"yield", "--by", "week"}, .error = "--by takes station, slot, day, failure or class"},
      {.args = {"export", "boards"}, .error = "export takes units or steps"},
      {.args = {"yield", "--since", "yesterday"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"yield", "--since", "2026-02-30"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"yield", "--until", "2026-12-09T24:00"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"yield", "--since", "2026-12-09T10:00+1"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"yield", "--since", "2026-12-09 10:00"}, .error = "a time is YYYY-MM-DD"},
      {.args = {"yield", "--since", "2026-12-09T10:00:00."}, .error = "a time is YYYY-MM-DD"},
      {.args = {"fetch"}, .error = "no lookup is called fetch"},
      {.args = {"yield", "--sinse", "2026-12-09"},
       .error = "unknown option --sinse; did you mean --since?\n"},
      {.args = {"yield", "--utc=yes"}, .error = "--utc takes no value\n"},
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

// libpq is loaded when a PostgreSQL record is named, and only then: with a
// broken libpq.so.5 first in the loader's path, a line without a database
// and a lookup in a SQLite file run as ever (a program linking libpq
// would not start at all), and a PostgreSQL record is refused saying what
// to install.
TEST_F(Lookup, LibpqLoadedOnlyForAPostgresRecord) {
  const std::string libs = temp_path("broken-libpq");
  std::filesystem::create_directories(libs);
  write_file(libs + "/libpq.so.5", "not a library");
  const std::string path = "LD_LIBRARY_PATH=" + libs;
  run_result r = run_program({"/usr/bin/env", path, KESP_BATCH_BINARY, "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_program({"/usr/bin/env", path, KESP_UNITS_BINARY, "--db", db_, "yield"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(yield_total(r.out), "all 3 1 1 0 0 1 0 50.0%") << r.out;
  r = run_program({"/usr/bin/env", path, KESP_UNITS_BINARY, "--db",
                   "postgresql://127.0.0.1:1/record", "yield"});
  EXPECT_EQ(r.status, 1);
  const std::string want = "the PostgreSQL client library libpq.so.5 could not be loaded: " + libs;
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; install libpq5\n"), std::string::npos) << r.err;
}

// libsqlite3 likewise: with a broken libsqlite3.so.0 first in the loader's
// path, kesp-batch without a record starts, and a SQLite record, for
// writing or for a lookup, is refused saying what to install.
TEST_F(Lookup, SqliteLoadedOnlyForASqliteRecord) {
  const std::string libs = temp_path("broken-libsqlite");
  std::filesystem::create_directories(libs);
  write_file(libs + "/libsqlite3.so.0", "not a library");
  const std::string path = "LD_LIBRARY_PATH=" + libs;
  run_result r = run_program({"/usr/bin/env", path, KESP_BATCH_BINARY, "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string want = "the SQLite library libsqlite3.so.0 could not be loaded: " + libs;
  r = run_program({"/usr/bin/env", path, KESP_UNITS_BINARY, "--db", db_, "yield"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; install libsqlite3-0\n"), std::string::npos) << r.err;
  const std::string image = temp_path("lite.bin");
  write_file(image, "image");
  r = run_program({"/usr/bin/env", path, KESP_BATCH_BINARY, "--station", "--units", "1", "--db",
                   temp_path("never.db"), "-i", image, "127.0.0.1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_EQ(access(temp_path("never.db").c_str(), F_OK), -1);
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

// A recipe: a fixed image at 0, the unit's data at 0x3000 (with the
// options given after it), a start.
std::string recipe_with(const std::string &name, const std::string &command,
                        const std::string &options = "") {
  std::string image = temp_path(name + ".bin");
  write_text(name + ".bin", std::string(4096, 'k'));
  return write_text(name + ".recipe", "-a 0x0 '" + image + "'\n-a 0x3000 --from-command '" +
                                          command + "'" + options + "\n-s\n");
}

// The simulator's lines of the connections that brought its board a byte,
// once it has logged every connection made so far: a connection that sent
// nothing touched nothing, whether it closed, or was cut by the stop.
std::vector<std::string> touches(const sim_process &sim) {
  std::string log;
  if (!sim.wait_until_served(0, &log)) return {"the simulator never logged its last connection"};
  std::vector<std::string> lines;
  for (const auto &[serial, board] : read_sim_log(log).by_serial) {
    lines.insert(lines.end(), board.touches.begin(), board.touches.end());
  }
  return lines;
}

// Every column of every step row holds what the report's object of that
// unit's step holds under the column's name, NULL exactly where it has
// null: the record and the report are one record in two places, and a
// column left empty, or filled from another field, shows here.
void expect_steps_as_reported(unit_store &store, const report &rep) {
  db_rows rows;
  ASSERT_EQ(store.query("SELECT units.unit_number, steps.* FROM steps JOIN units"
                        " ON units.id = steps.unit_id ORDER BY units.unit_number, steps.step",
                        {}, &rows),
            "");
  ASSERT_FALSE(rows.rows.empty());
  for (const db_row &row : rows.rows) {
    ASSERT_EQ(row.size(), rows.columns.size());
    ASSERT_TRUE(row[0] && row[2]);
    uint64_t unit = std::stoull(*row[0]);
    int number = std::stoi(*row[2]);
    json object;
    for (const json &s : rep.steps) {
      if (s["unit"] == unit && s["step"] == number) object = s;
    }
    ASSERT_TRUE(object.is_object()) << "no report object for unit " << unit << " step " << number;
    // Whatever the report says: an image step that passed fills every
    // column but why it failed and the data it did not keep.
    bool whole = object["result"] == "passed" && !object["image"].is_null();
    for (size_t c = 2; c < row.size(); ++c) {
      const std::string &name = rows.columns[c];
      SCOPED_TRACE("unit " + std::to_string(unit) + " step " + std::to_string(number) + " " +
                   name + " in " + object.dump());
      ASSERT_TRUE(object.contains(name));
      const json &want = object[name];
      if (whole && name != "failure" && name != "reason" && name != "failure_class" &&
          name != "kept") {
        EXPECT_TRUE(row[c].has_value());
      }
      if (want.is_null()) {
        EXPECT_FALSE(row[c].has_value()) << *row[c];
        continue;
      }
      ASSERT_TRUE(row[c].has_value());
      if (want.is_string()) {
        EXPECT_EQ(*row[c], want.get<std::string>());
      } else if (want.is_number_float()) {
        EXPECT_NEAR(std::stod(*row[c]), want.get<double>(), 1e-9);
      } else {
        EXPECT_EQ(*row[c], want.dump());
      }
    }
  }
}

struct data_case {
  const char *name;
  const char *command;
  const char *timeout;
  const char *reason;     // in the unit's reason, in the report and the record
  bool postgres = false;  // the record on the suite's server, not in a file
  const char *options = "";  // the data step's, after its command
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
      // Text a database may refuse: Latin-1, and 4 KiB of UTF-8 whose
      // first character the cut falls inside of (6000 bytes of euro signs).
      {.name = "latin-1",
       .command = "printf \"Fehler: \\344\\366\\374\" >&2; exit 1",
       .timeout = "5",
       .reason = "status 1: Fehler: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {.name = "latin-1-pg",
       .command = "printf \"Fehler: \\344\\366\\374\" >&2; exit 1",
       .timeout = "5",
       .reason = "status 1: Fehler: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       .postgres = true},
      {.name = "cut-utf8",
       .command = "printf \"%.0s\\342\\202\\254\" $(seq 2000) >&2; exit 1",
       .timeout = "5",
       .reason = "status 1: \xe2\x82\xac\xe2\x82\xac"},
      {.name = "cut-utf8-pg",
       .command = "printf \"%.0s\\342\\202\\254\" $(seq 2000) >&2; exit 1",
       .timeout = "5",
       .reason = "status 1: \xe2\x82\xac\xe2\x82\xac",
       .postgres = true},
      // More than an identity: refused before the board, not cut.
      {.name = "too big to keep",
       .command = "head -c 257 /dev/zero",
       .timeout = "5",
       .reason = "--from-command: the unit's data is 257 bytes, more than --keep's 256",
       .options = " --keep"},
  };
  for (const data_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string skip;
    std::string db =
        c.postgres ? fresh_pg(&skip) : temp_path(std::string("data-") + c.name + ".db");
    if (db.empty()) {
      EXPECT_FALSE(skip.starts_with("FAILED")) << skip;
      continue;  // PostgreSQL not available here: the SQLite rows still run
    }
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::string rep_path = temp_path(std::string("data-") + c.name + ".jsonl");
    run_result r = run_batch({"--station", "--units", "1", "--db", db, "--serials", "KX{:04}",
                              "--data-timeout", c.timeout, "--report", rep_path, "-r",
                              recipe_with(c.name, c.command, c.options), sim.address()},
                             std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(touches(sim), std::vector<std::string>{}) << sim.log();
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
    // Stored valid, as the report has it, and ended: never left unfinished.
    std::string reason = one(*store, "SELECT reason FROM units WHERE serial = 'KX0001'");
    EXPECT_EQ(reason, valid_utf8(reason));
    EXPECT_EQ(reason, rep.units[0]["reason"].get<std::string>());
    EXPECT_EQ(reason.find("\xef\xbf\xbd") != std::string::npos,
              std::string(c.name).starts_with("latin-1"))
        << "only a text that was not UTF-8 has replacements";
    EXPECT_NE(one(*store, "SELECT ended FROM units WHERE serial = 'KX0001'"), "<null>");
    // Data the station could not make is the station's failure, not the unit's.
    EXPECT_EQ(one(*store, "SELECT failure_class FROM units WHERE serial = 'KX0001'"), "station");
    EXPECT_EQ(rep.units[0]["failure_class"], "station");
    EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM steps WHERE kept IS NOT NULL"), "0");
    EXPECT_EQ(r.err.find("could not be written"), std::string::npos) << r.err;
    expect_steps_as_reported(*store, rep);
  }
}

// A unit's identity kept with --keep goes into the record and the report
// as the command wrote it (text as text, other bytes in hexadecimal), on
// both engines alike, and comes back out of history and export.
TEST(StationRecord, KeptDataRoundTrip) {
  const struct {
    const char *name;
    const char *command;
    std::string kept;  // as steps.kept and the report hold it
  } rows[] = {
      {.name = "text",
       .command = R"(printf "serial=%s\nmac=02:00:00:00:00:%02x\n" "$KESP_SERIAL" "$KESP_UNIT")",
       .kept = "serial=KX0001\nmac=02:00:00:00:00:01\n"},
      {.name = "bytes", .command = R"(printf "\002\000\000\000\000\001")", .kept = "hex:020000000001"},
  };
  for (const engine &e : engines("kept")) {
    for (const auto &row : rows) {
      SCOPED_TRACE(e.db + " " + row.name);
      std::string why;
      {
        // The record made afresh for each row.
        auto store = unit_store::open(e.db, &why);
        ASSERT_NE(store, nullptr) << why;
        for (const char *sql : {"DELETE FROM steps", "DELETE FROM units", "DELETE FROM serial_pools"}) {
          ASSERT_EQ(store->query(sql, {}, nullptr), "") << sql;
        }
      }
      sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
      ASSERT_TRUE(sim.ready()) << sim.log();
      std::string rep_path = temp_path(std::string("kept-") + row.name + ".jsonl");
      run_result r = run_batch({"--station", "--units", "1", "--db", e.db, "--serials", "KX{:04}",
                                "--report", rep_path, "-r",
                                recipe_with("kept", row.command, " --keep"), sim.address()},
                               std::chrono::seconds(30));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      report rep = read_report(rep_path);
      ASSERT_EQ(rep.units.size(), 1U) << rep.error;
      EXPECT_EQ(rep.units[0]["result"], "passed");
      EXPECT_EQ(rep.units[0]["failure_class"], nullptr);
      EXPECT_EQ(rep.step(sim.address(), 2)["kept"], row.kept);
      EXPECT_EQ(rep.step(sim.address(), 1)["kept"], nullptr);
      auto store = unit_store::open(e.db, &why);
      ASSERT_NE(store, nullptr) << why;
      EXPECT_EQ(one(*store, "SELECT kept FROM steps WHERE step = 2"), row.kept);
      EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM steps WHERE kept IS NULL"), "2");
      expect_steps_as_reported(*store, rep);

      // history, both forms, with the line breaks shown, and export as stored.
      std::string shown;
      for (char c : row.kept) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
      run_result got = run_program({KESP_UNITS_BINARY, "--db", e.db, "history", "KX0001"});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_NE(got.out.find("\n      kept: " + shown + "\n"), std::string::npos) << got.out;
      got = run_program({KESP_UNITS_BINARY, "--db", e.db, "history", "--long", "KX0001"});
      EXPECT_NE(got.out.find("\n    kept:          " + shown + "\n"), std::string::npos) << got.out;
      got = run_program({KESP_UNITS_BINARY, "--db", e.db, "export", "steps"});
      auto csv = read_csv(got.out);
      ASSERT_EQ(csv.size(), 4U) << got.out;
      size_t kept = static_cast<size_t>(std::find(csv[0].begin(), csv[0].end(), "kept") -
                                        csv[0].begin());
      ASSERT_LT(kept, csv[0].size());
      EXPECT_EQ(csv[2][kept], row.kept);
      EXPECT_EQ(csv[1][kept], "");
      sim.stop();
    }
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
  // nobody runs a copy of kesp-batch, reads the recipe and writes the
  // record in a folder of its own: the build may live where others cannot
  // enter (a home folder, a mktemp -d folder).
  const std::string dir = temp_path("no-thread");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(std::filesystem::path(dir).parent_path().c_str(), 0711), 0);
  const std::string batch = dir + "/kesp-batch";
  std::error_code ec;
  std::filesystem::copy_file(KESP_BATCH_BINARY, batch, ec);
  ASSERT_FALSE(ec) << batch << ": " << ec.message();
  ASSERT_EQ(chmod(batch.c_str(), 0755), 0);
  // Without the task limit, under which a sanitizer's exit would fail it.
  std::vector<std::string> reach(as_nobody.begin(), as_nobody.begin() + 4);
  reach.insert(reach.end(), {batch, "--help"});
  if (run_program(reach).status != 0) {
    GTEST_SKIP() << "nobody cannot run " << batch
                 << ": a folder above it is closed to others; give TMPDIR one it may enter";
  }
  const std::string recipe = recipe_with("no-thread", "echo 01");
  const struct {
    std::vector<std::string> db;
    int status;
    const char *message;
  } rows[] = {
      {.db = {"--db", dir + "/record.db"},
       .status = 2,
       .message = "record.db: no thread to write the record: "},
      {.db = {}, .status = 1, .message = "--from-command: no thread to run it: "},
  };
  for (const auto &r : rows) {
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::vector<std::string> argv = as_nobody;
    // A sanitizer's leak check at exit needs a thread the limit denies.
    argv.insert(argv.end(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", batch, "--station",
                             "--units", "1", "-r", recipe});
    argv.insert(argv.end(), r.db.begin(), r.db.end());
    argv.push_back(sim.address());
    run_result got = run_program(argv, std::chrono::seconds(30));
    EXPECT_EQ(got.status, r.status) << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(r.message), std::string::npos) << got.out << got.err;
    EXPECT_EQ(touches(sim), std::vector<std::string>{}) << sim.log();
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

// The simulator's flash CRCs of the boards that left after their start.
std::multiset<std::string> left_crcs(const std::string &log) {
  std::multiset<std::string> left;
  for (const auto &[serial, b] : read_sim_log(log).by_serial) {
    if (b.left_why == "start request") left.insert(b.left);
  }
  return left;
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
  EXPECT_EQ(left_crcs(sim.log()), want) << sim.log();
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_EQ(one(*store, "SELECT COUNT(DISTINCT serial) FROM units WHERE result = 'passed' AND "
                        "station = 'line-x'"),
            "3");
  EXPECT_EQ(one(*store, "SELECT COUNT(*) FROM steps WHERE sha256 IS NOT NULL"), "6");
  expect_steps_as_reported(*store, rep);
}

// A second station of a live station's name, or of serials another pool
// makes, is refused before it touches the record's units.
// A server that asks each client for a password in clear text, as one
// configured for password log-ins does, and hears nothing more: libpq
// without a password gives up with "fe_sendauth: no password supplied".
class password_asker {
 public:
  password_asker() : listener_(bind_loopback(true, &address_)) {
    if (listener_ >= 0) serving_ = std::thread([this] { serve(); });
  }
  ~password_asker() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) close(listener_);
  }
  password_asker(const password_asker &) = delete;
  password_asker &operator=(const password_asker &) = delete;
  bool ok() const { return listener_ >= 0; }
  const std::string &address() const { return address_; }

 private:
  // Each client's start-up message (length first) is answered by an
  // authentication request of type 3, a password in clear text.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      timeval limit{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      unsigned char length[4];
      if (recv(c, length, 4, MSG_WAITALL) == 4) {
        std::string rest(get_be32(length) - 4, '\0');
        recv(c, rest.data(), rest.size(), MSG_WAITALL);
        const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        send(c, ask, sizeof ask, MSG_NOSIGNAL);
        char sink[64];
        while (recv(c, sink, sizeof sink, 0) > 0) {
        }
      }
      close(c);
    }
  }
  std::string address_;
  int listener_;
  std::atomic<bool> stop_ = false;
  std::thread serving_;
};

// Every refusal of a record names it: a SQLite file by its path, a
// PostgreSQL database by its user, host, port and name (never the URL's
// other parameters). A log-in without a password says where one is read
// from and that the host must match as written.
TEST(UnitStore, RefusalsNameTheRecord) {
  const std::string missing = temp_path("no-folder") + "/x.db";
  refusing_address slot;
  const std::string image = write_text("named.bin", "x");
  run_result batch = run_batch({"--station", "--db", missing, "-i", image, slot.address()},
                               std::chrono::seconds(20));
  EXPECT_EQ(batch.status, 2);
  EXPECT_EQ(batch.err, "kesp-batch: --db " + missing + ": unable to open database file\n");
  const std::string folder = temp_path("a-folder.db");
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  run_result lookup = run_program({KESP_UNITS_BINARY, "--db", folder, "yield"});
  EXPECT_EQ(lookup.status, 1);
  EXPECT_TRUE(lookup.err.starts_with("kesp-units: --db " + folder + ": ")) << lookup.err;

  password_asker server;
  ASSERT_TRUE(server.ok());
  const std::string name = "postgresql://station@" + server.address() + ":57000/kesp";
  const std::string url = name + "?sslmode=disable&gssencmode=disable&application_name=secret";
  const std::vector<std::string> env = {"/usr/bin/env", "PGPASSFILE=" + temp_path("no-pgpass")};
  const std::string hint =
      "\n(the password comes from ~/.pgpass, or the file PGPASSFILE names, of mode 0600; its "
      "line's host field must be the URL's host name as written: localhost and 127.0.0.1 do not "
      "match)\n";
  std::vector<std::string> batch_args = env;
  batch_args.insert(batch_args.end(),
                    {KESP_BATCH_BINARY, "--station", "--db", url, "-i", image, slot.address()});
  std::vector<std::string> units_args = env;
  units_args.insert(units_args.end(), {KESP_UNITS_BINARY, "--db", url, "yield"});
  for (const auto &[args, status] : {std::pair{batch_args, 2}, std::pair{units_args, 1}}) {
    SCOPED_TRACE(args[2]);
    run_result r = run_program(args, std::chrono::seconds(30));
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.err.find(": --db " + name + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fe_sendauth: no password supplied" + hint), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
  EXPECT_EQ(postgres_password_hint("FATAL:  password authentication failed for user \"x\""),
            hint.substr(1, hint.size() - 2));
  EXPECT_EQ(postgres_password_hint("connection to server at \"db\" failed: Connection refused"),
            "");
  EXPECT_EQ(record_name("postgresql:///units?host=/run/pg&user=kesp"),
            "postgresql://kesp@/units?host=/run/pg");
  EXPECT_EQ(record_name("/var/lib/kesp/units.db"), "/var/lib/kesp/units.db");
}

// A verdict cut short is recorded as such, not as any closed connection.
TEST(StationRecord, VerdictCutShortKeepsItsReason) {
  sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--cut-final", "9"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  const std::string db = temp_path("cut-verdict.db");
  run_result r = run_batch({"--station", "--units", "1", "--db", db, "-i",
                            write_text("cut.bin", std::string(4096, 'k')), sim.address()},
                           std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string why;
  auto store = unit_store::open(db, &why);
  ASSERT_NE(store, nullptr) << why;
  const std::string reason =
      "the whole image was sent; the verdict was cut short after 9 of 18 bytes";
  EXPECT_EQ(one(*store, "SELECT reason FROM steps"), reason);
  EXPECT_EQ(one(*store, "SELECT failure FROM steps"), "connection");
  EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
}

TEST(StationRecord, ClaimsRefusedAtStart) {
  refusing_address slot;
  std::string db = temp_path("claims-station.db");
  batch_process live({"--station", "--db", db, "--serials", "KX{:06}", "--station-name", "line-1",
                      "-q", "-i", write_text("claims.bin", "x"), slot.address()});
  {
    std::string why;
    auto watch = unit_store::open(db, &why);
    ASSERT_NE(watch, nullptr) << why;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (one(*watch, "SELECT COUNT(*) FROM serial_pools") != "1") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << live.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  struct row {
    const char *name, *serials, *error;
  };
  const row rows[] = {
      {.name = "line-1", .serials = "KY{:06}", .error = "a station named line-1 is running on this record (host "},
      {.name = "line-2", .serials = "KX0{:05}", .error = "makes serials this one makes too, such as KX000001"},
  };
  for (const row &r : rows) {
    run_result second = run_batch({"--station", "--db", db, "--serials", r.serials, "--station-name",
                                   r.name, "-i", write_text("claims.bin", "x"), slot.address()},
                                  std::chrono::seconds(20));
    EXPECT_EQ(second.status, 2) << r.name;
    EXPECT_NE(second.err.find(r.error), std::string::npos) << second.err;
  }
  live.signal(SIGTERM);
  EXPECT_EQ(live.wait(std::chrono::seconds(20)), 0) << live.err();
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

// A table someone else holds locked as a station ends (a DBA's LOCK
// TABLE, a long migration): the station waits for its last records at most
// its stated 10 s, then exits 3 naming them, whatever the database does;
// a SIGTERM during that wait ends it at once.
TEST(StationRecord, LockedTableHoldsTheEndNoLongerThanItsBound) {
  NEED_PG(url);
  {
    std::string why;
    ASSERT_NE(unit_store::open(url, &why), nullptr) << why;  // the tables, before the lock
  }
  PGconn *dba = PQconnectdb(url.c_str());
  PGresult *locked = PQexec(dba, "BEGIN; LOCK TABLE steps IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(dba);
  PQclear(locked);
  std::string image = temp_path("locked.bin");
  write_text("locked.bin", std::string(4096, 'k'));
  std::string recipe = write_text("locked.recipe", "-a 0x0 '" + image + "'\n-s\n");
  using ms = std::chrono::milliseconds;
  const struct {
    const char *name;
    bool sigterm;
    ms bound;  // from the summary to the exit: the wait for records, the stop, and slack
  } rows[] = {
      {.name = "waits", .sigterm = false, .bound = ms(10000 + 1000 + 3000)},
      {.name = "sigterm", .sigterm = true, .bound = ms(1000 + 3000)},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    sim_process sim(KESP_SIM_BINARY, 1, {"--nor-size", "64K", "--swap", "60000"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    std::string serial = "LK00" + std::to_string(++n);
    batch_process station({"--station", "--units", "1", "--db", url, "--serials", "LK{:03}",
                           "--station-name", r.name, "-r", recipe, sim.address()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (station.out().find("station of 1 slot") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << station.out() << station.err();
      std::this_thread::sleep_for(ms(20));
    }
    auto summary = std::chrono::steady_clock::now();
    if (r.sigterm) station.signal(SIGTERM);
    int status = station.wait(std::chrono::seconds(40));
    auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - summary);
    EXPECT_EQ(status, 3) << station.out() << station.err();
    EXPECT_LT(took, r.bound) << station.err();
    EXPECT_NE(station.err().find("3 records of units could not be written (step 1 of unit " +
                                 serial + ", step 2 of unit " + serial + ", the end of unit " +
                                 serial + " (passed))"),
              std::string::npos)
        << station.err();
    if (!r.sigterm) {
      EXPECT_NE(station.err().find("lock timeout"), std::string::npos) << station.err();
    }
  }
  PQclear(PQexec(dba, "ROLLBACK"));
  PQfinish(dba);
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
  ASSERT_TRUE(wait_for_units(reports[0], 3, std::chrono::seconds(20)));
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
  ASSERT_TRUE(wait_for_units(reports[1], 4, std::chrono::seconds(20)));
  ASSERT_EQ(run_program({"/bin/bash", KESP_PG_SERVER, "halt", server().dir}, std::chrono::seconds(40))
                .status,
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run_result up =
      run_program({"/bin/bash", KESP_PG_SERVER, "start", server().dir}, std::chrono::seconds(60));
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(wait_for_units(reports[2], 8, std::chrono::seconds(20)))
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
  // The numbers handed out are 1..N, none skipped, each serial its
  // number's, and the pool's next number the one after.
  EXPECT_EQ(one(*store, "SELECT MAX(serial_number) FROM units"), std::to_string(serials.size()));
  db_rows numbered;
  ASSERT_EQ(store->query("SELECT serial, serial_number FROM units", {}, &numbered), "");
  for (const db_row &row : numbered.rows) {
    EXPECT_EQ(*row[0], format_serial(pool_of("PL{:05}"), std::atoll(row[1]->c_str())));
  }
  EXPECT_EQ(one(*store, "SELECT next_number - 1 FROM serial_pools"),
            std::to_string(serials.size()));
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
  const std::multiset<std::string> left = left_crcs(sim.log());
  for (const std::string &crc : passed_crcs) {
    EXPECT_GE(left.count(crc), passed_crcs.count(crc)) << crc;
  }
}

}  // namespace station_record
