// The PostgreSQL backend against a throwaway server on loopback: typed values, blobs,
// parameters, hostile text, dates, transactions, errors, and the "postgre" dialect's own
// statements (connection numbers, generated row statements, the server date) run for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "PgCluster.h"
#include "SiteDb.h"
#include "TestSupport.h"
#include "uDbDates.h"
#include "uGeneralFunctions.h"
#include "uPgBackend.h"
#include "uPgSplit.h"
#include "uSqliteBackend.h"
#include "uXDS.h"

namespace {

using v7::EDatabaseError;
using v7::TDbKind;
using v7::TDbValue;
using v7::TPgBackend;

TDbValue Int(long long v) { return TDbValue::FromInt(v); }
TDbValue Num(double v) { return TDbValue::FromFloat(v); }
TDbValue Text(const std::string& v) { return TDbValue::FromText(v); }

// "name:kind(size)" of each column.
std::string Columns(const v7::TDbRowSet& r) {
  static const char* const kinds[] = {"null", "int", "float", "text", "blob", "date"};
  std::string out;
  for (const auto& c : r.Columns) {
    out += (out.empty() ? "" : " ") + c.Name + ":" + kinds[static_cast<int>(c.Kind)];
    if (c.Size) out += "(" + std::to_string(c.Size) + ")";
  }
  return out;
}

// The rows, values "|"-separated and rows ";"-separated: texts quoted, floats with an "f",
// dates as the system's date text.
std::string Show(const v7::TDbRowSet& r) {
  std::string out;
  for (const auto& row : r.Rows) {
    if (!out.empty()) out += ";";
    for (size_t i = 0; i < row.size(); ++i) {
      const TDbValue& v = row[i];
      if (i) out += "|";
      char buf[40];
      switch (v.Kind) {
        case TDbKind::Null:
          out += "null";
          break;
        case TDbKind::Integer:
          out += std::to_string(v.Int);
          break;
        case TDbKind::Float:
          std::snprintf(buf, sizeof buf, "%.17gf", v.Float);
          out += buf;
          break;
        case TDbKind::Text:
          out += "'" + v.Text + "'";
          break;
        case TDbKind::Blob:
          out += "blob(" + std::to_string(v.Text.size()) + ")";
          break;
        case TDbKind::DateTime:
          out += v7::DateTimeToText(v.Float);
          break;
      }
    }
  }
  return out;
}

using v7test::Date;

// One server for the whole suite (starting one takes about a second); each test gets its
// own connection to a database made for the suite.
class PgBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<v7test::PgCluster>();
    skip_ = cluster_->Skip();
    failure_ = cluster_->Failure();
    if (!skip_.empty() || !failure_.empty()) return;
    try {
      TPgBackend admin;
      admin.Open(Target("postgres"));
      admin.Execute("create database v7test");
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  static void TearDownTestSuite() { cluster_.reset(); }

  static std::string Target(const std::string& db) { return cluster_->Target(db); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    db_ = std::make_shared<TPgBackend>();
    db_->Open(Target("v7test"));
  }

  std::string Scalar(const std::string& sql) { return v7test::ScalarText(*db_, sql); }

  std::shared_ptr<TPgBackend> db_;
  static inline std::unique_ptr<v7test::PgCluster> cluster_;
  static inline std::string skip_, failure_;
};

TEST_F(PgBackend, ColumnsComeBackTypedWithDeclaredTextSizes) {
  db_->Execute(
      "create table typed (i integer, b bigint, n numeric(12,2), w numeric(18), f float8, "
      "v varchar(30), c char(3), t text, flag boolean, d date, ts timestamp, blob bytea, "
      "m numeric)");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(3, '\0') + "\\x00'";
  db_->Execute(
      "insert into typed values (:i, :b, :n, :w, :f, :v, :c, :t, :flag, :d, :ts, :blob, :m)",
      {{"i", Int(-42)},
       {"b", Text("9007199254740993")},
       {"n", Num(12.5)},
       {"w", Text("123456789012345678")},
       {"f", Num(0.1)},
       {"v", Text("Sample")},
       {"c", Text("ab")},
       {"t", Text("ünïcødé")},
       {"flag", Text("true")},
       {"d", TDbValue::FromDateTime(Date(2005, 12, 31, 10, 30))},
       {"ts", TDbValue::FromDateTime(Date(2005, 12, 31, 23, 59, 59))},
       {"blob", TDbValue::FromBlob(bytes)},
       {"m", Num(0.1)}});
  v7::TDbRowSet r = db_->Query("select * from typed");
  // Whole numbers of a numeric column and big integers stay exact; a date column keeps the
  // day only; a flag reads as the system's "T".
  EXPECT_EQ(Columns(r),
            "i:int b:int n:float w:float f:float v:text(30) c:text(3) t:text flag:text d:date "
            "ts:date blob:blob m:float");
  EXPECT_EQ(Show(r),
            "-42|9007199254740993|12.5f|123456789012345678|0.10000000000000001f|'Sample'|'ab '|"
            "'ünïcødé'|'T'|31/12/2005|31/12/2005 23:59:59|blob(264)|0.10000000000000001f");
  EXPECT_EQ(Scalar("select m::text from typed"), "0.1");  // not the double's 17 digits
  // A numeric of more digits than a double holds brings them along.
  EXPECT_EQ(db_->Query("select 123456789012345678.12::numeric").Rows[0][0].Text,
            "123456789012345678.12");
  EXPECT_EQ(r.Rows[0][11].Text, bytes);
  // A text cannot hold a NUL: refused, not cut short.
  EXPECT_THROW(
      db_->Execute("insert into typed (t) values (:t)", {{"t", Text(std::string("a\0b", 3))}}),
      EDatabaseError);
}

TEST_F(PgBackend, NamedParametersBindByNameWhereverTheyStand) {
  db_->Execute("create table params (id integer, name varchar(20), qty numeric)");
  // Repeated, differently cased, next to a cast, and a look-alike inside a literal.
  db_->Execute("insert into params values (:ID, :name || ':name', :qty::numeric * :Qty)",
               {{"qty", Text("2.5")}, {"name", Text("x")}, {"id", Int(7)}});
  EXPECT_EQ(Show(db_->Query("select * from params where id = :id and name = :n",
                            {{"id", Num(7)}, {"n", Text("x:name")}})),
            "7|'x:name'|6.25f");
  // Numbers travel untyped: a text meets a numeric column, a number a text column.
  EXPECT_EQ(Show(db_->Query("select id from params where qty = :q and name <> :n",
                            {{"q", Text("6.25")}, {"n", Int(5)}})),
            "7");
  EXPECT_EQ(db_->Execute("update params set name = :n where id = 7", {{"n", TDbValue::Null()}}), 1);
  EXPECT_EQ(Scalar("select count(*) from params where name is null"), "1");
  try {
    db_->Query("select * from params where id = :missing", {{"id", Int(1)}});
    FAIL() << "a parameter without a value ran";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "No value given for parameter 'missing'");
  }
}

TEST_F(PgBackend, HostileTextIsStoredAsDataThroughParametersAndDoubledQuotes) {
  db_->Execute("create table notes (id integer, body text)");
  const std::string hostile[] = {"O'Brien", "'); drop table notes; --", "C:\\path\\'",
                                 "$1 :id $$x$$", "\\'; select 1; --"};
  int id = 0;
  for (const std::string& text : hostile) {
    db_->Execute("insert into notes values (:id, :body)",
                 {{"id", Int(++id)}, {"body", Text(text)}});
    // The generated statements' way: the value inside a literal with its quotes doubled.
    db_->Execute("insert into notes values (" + std::to_string(100 + id) + ", '" +
                 v7::ReplaceAll(text, "'", "''") + "')");
    EXPECT_EQ(Scalar("select body from notes where id = " + std::to_string(id)), text);
    EXPECT_EQ(Scalar("select body from notes where id = " + std::to_string(100 + id)), text);
  }
  // A statement built from values runs alone: what follows it is refused, not run.
  EXPECT_THROW(db_->ExecuteSingle("insert into notes values (1, 'x'); drop table notes"),
               EDatabaseError);
  EXPECT_EQ(Scalar("select count(*) from notes"), std::to_string(2 * id));
}

TEST_F(PgBackend, DatesTravelAsDateTimeDoublesAndOrderAsDates) {
  db_->Execute("create table days (id integer, d timestamp)");
  db_->Execute("insert into days values (1, :d)",
               {{"d", TDbValue::FromDateTime(Date(2026, 12, 6, 21, 40, 5))}});
  // The system's own texts: day first, with or without a time, and the date template.
  db_->Execute("insert into days values (2, :d)", {{"d", Text("05/01/2027")}});
  db_->Execute("insert into days values (3, format('31/12/2005 14:30', 'dd/mm/yyyy hh:nn:ss'))");
  db_->Execute("insert into days values (4, :d)", {{"d", Text("31-Dec-1899")}});
  v7::TDbRowSet r = db_->Query("select id, d from days order by d");
  EXPECT_EQ(Show(r), "4|31/12/1899;3|31/12/2005 14:30:00;1|06/12/2026 21:40:05;2|05/01/2027");
  EXPECT_EQ(r.Rows[0][1].Float, 1.0);
  // A value read back finds its row again; a fraction of a second rounds to the second.
  EXPECT_EQ(Show(db_->Query("select id from days where d = :d", {{"d", r.Rows[1][1]}})), "3");
  EXPECT_EQ(Show(db_->Query("select timestamp '2005-12-31 23:59:59.6'")), "01/01/2006");
  // The server date: the throwaway server keeps UTC.
  v7::TDbRowSet now = db_->Query("Select now() as sdt from dual");
  EXPECT_EQ(Columns(now), "sdt:date");
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  EXPECT_NEAR(
      now.Rows[0][0].Float,
      Date(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec),
      60.0 / 86400);
  // No date is made up: an impossible day and a mask without a date are refused.
  EXPECT_THROW(db_->Execute("insert into days values (5, format('31/02/2005', 'dd/mm/yyyy'))"),
               EDatabaseError);
  EXPECT_THROW(db_->Query("select format('%s', 'text')"), EDatabaseError);
}

TEST_F(PgBackend, TransactionsCommitRollBackAndSurviveAFailedStatement) {
  db_->Execute("create table moves (id integer primary key)");
  db_->StartTransaction();
  EXPECT_THROW(db_->StartTransaction(), EDatabaseError);
  db_->Execute("insert into moves values (1)");
  db_->Rollback();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(Scalar("select count(*) from moves"), "0");

  db_->StartTransaction();
  db_->Execute("insert into moves values (1)");
  // A duplicate fails alone: the caller may go on with another value and commit.
  EXPECT_THROW(db_->Execute("insert into moves values (1)"), EDatabaseError);
  db_->Execute("insert into moves values (2)");
  db_->Commit();
  db_->Rollback();  // none open: nothing happens
  db_->Commit();
  EXPECT_EQ(Scalar("select count(*) from moves"), "2");

  // A transaction the server has already given up is no successful commit.
  db_->StartTransaction();
  db_->Execute("insert into moves values (3)");
  EXPECT_THROW(db_->Execute("release savepoint nosuch"), EDatabaseError);
  EXPECT_THROW(db_->Commit(), EDatabaseError);
  EXPECT_FALSE(db_->InTransaction());

  // Nor is one whose connection was lost; its rollback has happened all the same.
  for (bool commit : {true, false}) {
    TPgBackend victim;
    victim.Open(Target("v7test"));
    std::string pid = std::to_string(victim.Query("select pg_backend_pid()").Rows[0][0].Int);
    victim.StartTransaction();
    victim.Execute("insert into moves values (4)");
    db_->Query("select pg_terminate_backend(" + pid + ")");
    EXPECT_THROW(victim.Execute("insert into moves values (5)"), EDatabaseError);
    EXPECT_TRUE(victim.InTransaction());
    if (commit)
      EXPECT_THROW(victim.Commit(), EDatabaseError);
    else
      EXPECT_NO_THROW(victim.Rollback());
    EXPECT_FALSE(victim.InTransaction());
  }
  EXPECT_EQ(Scalar("select count(*) from moves"), "2");
}

// Inside a transaction begun by StartTransaction no statement may end it or start another,
// however it is written, wherever it stands in a text of several, which runs statement by
// statement; nor may such a text stop part-way. Texts that only hold such words run,
// inside and outside such a transaction.
TEST_F(PgBackend, StatementsThatSteerAHeldTransactionAreRefusedAndSpoilIt) {
  db_->Execute("create table steer (x text)");
  struct Case {
    const char* sql;
    const char* refused;  // empty: the statement runs; "~": it fails after others ran
  };
  const Case cases[] = {
      {"COMMIT WORK", "commit work"},
      {"/* a /* nested */ note */ end", "end"},
      {"-- a note\rcommit", "commit"},
      {"start transaction", "start transaction"},
      {"abort", "abort"},
      {"savepoint s", "savepoint s"},
      {"rollback to savepoint v7_statement", "rollback to savepoint v7_statement"},
      {"prepare transaction 'x'", "prepare transaction"},
      {"insert into steer values ('5'); -- more\n Commit", "commit"},
      {"select E'\\''; rollback", "rollback"},
      {"select 1; -- a note\rcommit", "commit"},
      {"select 1 as a$$b$; commit; select 2 as c$b$", "commit"},
      {"insert into steer values ('5'); insert into nosuch values (1)", "~"},
      {"prepare p as select 1; deallocate p", ""},
      {"insert into steer values ($$; commit$$), (E'\\'; end'), ('; begin')", ""},
      {"do $x$ begin perform 1; end $x$", ""},
      {"do $é$ begin perform 1; end $é$", ""},
      {"create or replace function steer_f() returns int language sql begin atomic select 1; "
       "end",
       ""},
      {"select 1 as a$$b$, 2 as end$", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db_->StartTransaction();
    db_->Execute("insert into steer values ('1')");
    if (std::string(c.refused) == "~") {
      EXPECT_THROW(db_->Execute(c.sql), EDatabaseError);
      EXPECT_TRUE(db_->InTransaction());
      EXPECT_THAT([&] { db_->Commit(); },
                  testing::ThrowsMessage<EDatabaseError>(testing::StartsWith(v7::kTextRanInPart)));
      EXPECT_EQ(Scalar("select count(*) from steer"), "0");
    } else if (*c.refused) {
      EXPECT_THAT([&] { db_->Execute(c.sql); },
                  testing::ThrowsMessage<EDatabaseError>(
                      testing::HasSubstr("\"" + std::string(c.refused) + "\"")));
      EXPECT_TRUE(db_->InTransaction());
      EXPECT_THROW(db_->Commit(), EDatabaseError);
      EXPECT_EQ(Scalar("select count(*) from steer"), "0");
    } else {
      db_->Execute(c.sql);
      db_->Commit();
      EXPECT_EQ(Scalar("select count(*) from steer where x = '1'"), "1");
      db_->Execute(c.sql);
    }
    db_->Execute("delete from steer");
  }
}

// What a text gives inside a held transaction on one engine: whether it ran, what became
// of the transaction at its commit, and the rows of "several" then, sorted.
std::string HeldOutcome(v7::TDbBackend& db, const std::string& sql, bool rowsWanted) {
  db.Execute("delete from several");
  db.StartTransaction();
  db.Execute("insert into several values ('0')");
  std::string outcome = "ran";
  try {
    if (rowsWanted)
      db.Query(sql);
    else
      db.Execute(sql);
  } catch (const EDatabaseError&) {
    outcome = "failed";
  }
  try {
    db.Commit();
    outcome += ", kept:";
  } catch (const EDatabaseError& e) {
    const std::string m = e.what();
    const size_t open = m.find('"');
    if (m.rfind(v7::kTextRanInPart, 0) == 0)
      outcome += ", not whole:";
    else if (open != std::string::npos && m.find("\" was refused") != std::string::npos)
      outcome += ", refused " + m.substr(open + 1, m.find('"', open + 1) - open - 1) + ":";
    else
      outcome += ", " + m + ":";
  }
  std::vector<std::string> rows;
  for (const auto& row : db.Query("select x from several").Rows) rows.push_back(row[0].Text);
  std::sort(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); ++i) outcome += (i ? "," : " ") + rows[i];
  return outcome;
}

// Inside a held transaction a text of several statements gives one outcome on both engines:
// its statements run in turn, each guarded; one that steers the transaction, wherever it
// stands, is refused and the commit fails; one that fails after others ran fails the commit;
// a first one that fails fails alone. A text asked for rows runs none of several, but a
// steering one among them fails the commit all the same. Quoting forms that only one engine
// reads are tried on it alone.
TEST_F(PgBackend, TextsOfSeveralStatementsGiveOneOutcomeOnBothEngines) {
  v7test::TempDir dir;
  v7::TSqliteBackend lite;
  lite.Open(dir.file("site.db"));
  for (v7::TDbBackend* db :
       {static_cast<v7::TDbBackend*>(db_.get()), static_cast<v7::TDbBackend*>(&lite)})
    db->Execute("create table several (x varchar(40))");
  struct Case {
    const char* engines;  // p: PostgreSQL, s: SQLite
    bool rows;            // run as a text asked for rows
    const char* sql;
    const char* outcome;
  };
  const Case cases[] = {
      {"ps", false, "insert into several values ('1'); insert into several values ('2')",
       "ran, kept: 0,1,2"},
      {"ps", false, "commit; insert into several values ('1')", "failed, refused commit:"},
      {"ps", false, "insert into several values ('1'); commit; insert into several values ('2')",
       "failed, refused commit:"},
      {"ps", false, "insert into several values ('1'); insert into several values ('2'); END",
       "failed, refused end:"},
      {"ps", false, "insert into several values ('1'); savepoint s; release s",
       "failed, refused savepoint s:"},
      {"ps", false, "select 1; begin; insert into several values ('2')", "failed, refused begin:"},
      {"ps", false,
       "insert into several values ('1'); insert into nosuch values (2); insert into several "
       "values ('3')",
       "failed, not whole:"},
      {"ps", false, "insert into nosuch values (2); insert into several values ('1')",
       "failed, kept: 0"},
      {"ps", false,
       "insert into several values ('a;b'), ('c''; commit'); /* ; end */ insert into several "
       "(\"x\") values ('d') -- ; rollback",
       "ran, kept: 0,a;b,c'; commit,d"},
      {"ps", false, " ; ;insert into several values ('1');; -- after\n;", "ran, kept: 0,1"},
      {"ps", true, "select 1; commit", "failed, refused commit:"},
      {"ps", true, "select 1; select 2", "failed, kept: 0"},
      {"ps", true, "select x from several; insert into several values ('1')", "failed, kept: 0"},
      {"p", false,
       "insert into several values (E'\\'; commit'), ($$; end$$), ($q$ $$; rollback $q$); "
       "insert into several values (U&'d\\0061t;a')",
       "ran, kept:  $$; rollback ,'; commit,0,; end,dat;a"},
      {"p", false, "select E'\\\\'; commit", "failed, refused commit:"},
      {"p", false, "/* a /* nested ; */ commit */ insert into several values ('1'); -- x\rcommit",
       "failed, refused commit:"},
      {"p", false,
       "create function several_f() returns int language sql begin atomic select case when "
       "true then 1 end; select 2; end; insert into several values ('1')",
       "ran, kept: 0,1"},
      {"s", false,
       "insert into several ([x]) values ('[;]'); insert into several (`x`) values ('`;`')",
       "ran, kept: 0,[;],`;`"},
      // Texts the client cannot cut as the server reads them run whole.
      {"p", false,
       "create or replace function begin() returns int language sql return 1; insert into "
       "several values ('1'); select begin()",
       "ran, kept: 0,1"},
      // The server reads a whole text before it runs any of it, with the setting as it was.
      {"p", false,
       "set standard_conforming_strings = off; insert into several values ('a\\'; b'); insert "
       "into several values ('2'); set standard_conforming_strings = on",
       "failed, kept: 0"},
      {"p", false,
       "set standard_conforming_strings = off; select 'a\\'; commit'; set "
       "standard_conforming_strings = on",
       "failed, refused commit:"},
      {"p", false, "insert into several values ('1'); select $a$ ;", "failed, kept: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (std::string(c.engines).find('p') != std::string::npos) {
      EXPECT_EQ(HeldOutcome(*db_, c.sql, c.rows), c.outcome) << "PostgreSQL";
    }
    if (std::string(c.engines).find('s') != std::string::npos) {
      EXPECT_EQ(HeldOutcome(lite, c.sql, c.rows), c.outcome) << "SQLite";
    }
  }
}

// A session whose standard_conforming_strings a script turned off reads backslashes in
// '...' as escapes: a text with one runs whole, as the server reads it; with values to bind
// it cannot, and the document fails.
TEST_F(PgBackend, TextsReadWithBackslashEscapesRunWhole) {
  db_->Execute("create table if not exists several (x varchar(40))");
  db_->Execute("set standard_conforming_strings = off");
  EXPECT_EQ(HeldOutcome(*db_,
                        "insert into several values ('c\\'; d'); insert into several "
                        "values ('3')",
                        false),
            "ran, kept: 0,3,c'; d");
  db_->Execute("delete from several");
  db_->StartTransaction();
  EXPECT_THAT(
      [&] {
        db_->Execute("insert into several values ('e\\\\'); insert into several values (:v)",
                     {{"v", Text("4")}});
      },
      testing::ThrowsMessage<EDatabaseError>(testing::StrEq(v7::kTextNotCut)));
  EXPECT_THAT([&] { db_->Commit(); },
              testing::ThrowsMessage<EDatabaseError>(testing::StrEq(v7::kTextNotCut)));
  EXPECT_EQ(Scalar("select count(*) from several"), "0");
  db_->Execute("set standard_conforming_strings = on");
}

// A statement read again after a script changed a schema reads through its names as they
// now stand: a table made where the name is looked up first takes it from the one read before.
TEST_F(PgBackend, AStatementReadAgainReadsTheTableThatNowTakesItsName) {
  v7test::TempDir dir;
  v7::TSqliteBackend lite;
  lite.Open(dir.file("site.db"));
  db_->Execute(
      "create schema if not exists aux; create table aux.rates (rate integer); "
      "insert into aux.rates values (1); set search_path = public, aux");
  lite.Execute("attach database '" + dir.file("aux.db") + "' as aux");
  lite.Execute("create table aux.rates (rate integer); insert into aux.rates values (1)");
  for (v7::TDbBackend* db :
       {static_cast<v7::TDbBackend*>(db_.get()), static_cast<v7::TDbBackend*>(&lite)}) {
    SCOPED_TRACE(db->DbKind());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(v7test::ScalarText(*db, "select max(rate) from rates"), "1");
    db->Execute("create table rates (rate integer); insert into rates values (2)");
    EXPECT_EQ(v7test::ScalarText(*db, "select max(rate) from rates"), "2");
    db->Execute("drop table rates");
    EXPECT_EQ(v7test::ScalarText(*db, "select max(rate) from rates"), "1");
  }
  db_->Execute("drop schema aux cascade");
}

// An empty text bound to a date column is null on both engines, in an update and an
// insert; a text column keeps it.
TEST_F(PgBackend, AnEmptyTextIntoADateColumnIsNullOnBothEngines) {
  v7test::TempDir dir;
  v7::TSqliteBackend lite;
  lite.Open(dir.file("site.db"));
  for (v7::TDbBackend* db :
       {static_cast<v7::TDbBackend*>(db_.get()), static_cast<v7::TDbBackend*>(&lite)}) {
    SCOPED_TRACE(db->DbKind());
    db->Execute("create table emptydate (id integer, d date, t timestamp, s varchar(10))");
    db->Execute("insert into emptydate values (1, '2026-06-15', '2026-06-15 10:00:00', 'x')");
    db->Execute("update emptydate set d = :due, s = :s where id = 1",
                {{"due", Text("")}, {"s", Text("")}});
    db->Execute("insert into emptydate (id, t, d, s) values (:id, :t, :d, :s)",
                {{"id", Int(2)}, {"t", Text("")}, {"d", Text("")}, {"s", Text("")}});
    const auto r = db->Query("select id, d, t, s from emptydate order by id");
    EXPECT_EQ(Show(r), "1|null|15/06/2026 10:00:00|'';2|null|null|''");
    // The value that goes into the column, however it is written.
    db->Execute("insert into emptydate (id, d) values (3, '2026-06-15')");
    for (const char* sql :
         {"update emptydate set d = coalesce(:due, d) where id = 3",
          "with w as (select 1) update emptydate set t = case when id = 3 then (:t) else t end, "
          "s = :s where id = 3",
          "insert into emptydate (id, d) select 4, :due",
          "insert into emptydate values (5, :due, :t, :s)"}) {
      SCOPED_TRACE(sql);
      db->Execute(sql, {{"due", Text("")}, {"t", Text("")}, {"s", Text("")}});
    }
    EXPECT_EQ(Show(db->Query("select id, d, t, s from emptydate where id > 2 order by id")),
              "3|15/06/2026|null|'';4|null|null|null;5|null|null|''");
  }
}

// The statements of a text as the server reads them, "|" between them.
TEST(PgSplit, CutsAtSemicolonsThatEndAStatement) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" ; ;-- only a note\n", ""},
      {"select 1;", "select 1"},
      {"a; b", "a| b"},
      {"select ';', 'it''s;'; x", "select ';', 'it''s;'| x"},
      {"select E'\\';'; x", "select E'\\';'| x"},
      {"select e'\\\\'; x", "select e'\\\\'| x"},
      {"select xe'\\'; y'", "select xe'\\'| y'"},
      {"select \"a;\"\"b\"; x", "select \"a;\"\"b\"| x"},
      {"select $$;$$, $a$ $$; $a$; x", "select $$;$$, $a$ $$; $a$| x"},
      {"select $1; x", "select $1| x"},
      {"select a$$b$; x$$; y$$", "select a$$b$| x$$| y$$"},
      {"select 1 -- ;\r; x", "select 1 -- ;\r| x"},
      {"/* a /* b; */ c; */ x; y", "/* a /* b; */ c; */ x| y"},
      {"select (1; 2); x", "select (1; 2)| x"},
      {"create or replace function f() returns int language sql begin atomic select 1; "
       "select case when true then 2 end; end; x",
       "create or replace function f() returns int language sql begin atomic select 1; "
       "select case when true then 2 end; end| x"},
      {"create table t (begin int); begin; x", "create table t (begin int)| begin| x"},
      {"select 'open; x", "select 'open; x"},
  };
  for (const auto& [sql, expected] : cases) {
    std::string joined;
    for (const std::string& statement : v7::SplitPgStatements(sql))
      joined += (joined.empty() ? "" : "|") + statement;
    EXPECT_EQ(joined, expected) << sql;
  }
}

// Texts the server may read otherwise than they are cut, with the session's
// standard_conforming_strings on (1) or off (0).
TEST(PgSplit, TellsTextsItCannotCutSurely) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"select 'a\\'; x", true, true},
      {"select 'a\\'; x", false, false},
      {"select E'a\\'; x'; x", false, true},
      {"set standard_conforming_strings = off; select 'a\\'; x'", true, false},
      {"create function begin() returns int language sql return 1; x", true, false},
      {"create function f() returns int begin atomic select 1; end; x", true, true},
      {"create function f() returns int begin select 1; end; x", true, false},
      {"select begin(); x", true, true},
      {"select $a$ x; y", true, false},
      {"select 'open; x", true, false},
      {"select \"open; x", true, false},
      {"select 1; /* open", true, false},
  };
  for (const auto& [sql, standard, sure] : cases)
    EXPECT_EQ(v7::CutPgStatements(sql, standard).Sure, sure) << sql << " " << standard;
}

TEST_F(PgBackend, FailuresCarryTheServersMessage) {
  try {
    db_->Query("select * from nosuch");
    FAIL() << "a missing table was read";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "relation \"nosuch\" does not exist");
    EXPECT_EQ(e.Sql(), "select * from nosuch");
  }
  EXPECT_EQ(db_->LastError(), "relation \"nosuch\" does not exist");
  db_->Query("select 1");
  EXPECT_EQ(db_->LastError(), "");

  TPgBackend other;
  try {
    other.Open("host=127.0.0.1 port=" + std::to_string(v7test::FreePort()) +
               " user=postgres password=secret dbname=v7test connect_timeout=5");
    FAIL() << "opened a server that does not exist";
  } catch (const EDatabaseError& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Unable to open database: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
  EXPECT_FALSE(other.IsOpen());
}

// The server's error states tell the site's failures (the database read-only, a statement
// cancelled by the timeout or an operator, the server shutting down, a full disk, I/O) and
// passing ones (a deadlock, a serialization failure) from the statement's own, inside a
// transaction and outside: real failures where they are cheap to make, the rest raised with
// their state. A failure of the site is noted for the layers above, a statement's own is not.
TEST_F(PgBackend, FailuresOfTheSiteAreToldFromTheStatementsOwn) {
  db_->Execute("create table ledger (ledgerid integer primary key, n integer)");
  db_->Execute("insert into ledger values (1, 0), (2, 0)");
  enum Kind { Own, Site, Passing };
  const auto raised = [](const std::string& state) {
    return "do $$ begin raise exception 'raised %', '" + state + "' using errcode = '" + state +
           "'; end $$";
  };
  const struct {
    const char* name;
    std::string session;  // run first on the connection
    std::string sql;
    Kind kind;
  } cases[] = {
      {"statement timeout", "set statement_timeout = '50ms'", "select pg_sleep(30)", Site},
      {"read-only session", "set default_transaction_read_only = on",
       "insert into ledger values (3, 0)", Site},
      {"deadlock", "", raised("40P01"), Passing},
      {"serialization failure", "", raised("40001"), Passing},
      {"administrator's shutdown", "", raised("57P01"), Site},
      {"server starting", "", raised("57P03"), Site},
      {"disk full", "", raised("53100"), Site},
      {"I/O error", "", raised("58030"), Site},
      {"a key that is taken", "", "insert into ledger values (1, 0)", Own},
      {"division by zero", "", "select 1/0 from ledger", Own},
      {"a missing table", "", "select * from nosuch", Own},
      {"no privilege", "", raised("42501"), Own},
      {"a script's own exception", "", raised("P0001"), Own},
  };
  for (const auto& c : cases) {
    for (bool inTransaction : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inTransaction ? " in a transaction" : ""));
      TPgBackend conn;
      conn.Open(Target("v7test"));
      if (!c.session.empty()) conn.Execute(c.session);
      v7::TakeSiteFailure();
      if (inTransaction) conn.StartTransaction();
      Kind kind = Own;
      try {
        conn.Execute(c.sql);
        ADD_FAILURE() << "the statement ran";
      } catch (const v7::EDatabaseLocked&) {
        kind = Passing;
      } catch (const v7::EDatabaseUnavailable&) {
        kind = Site;
      } catch (const EDatabaseError&) {
      }
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(v7::TakeSiteFailure().empty(), c.kind == Own);
      conn.Rollback();
    }
  }

  // A real deadlock of two connections: the one the server ends fails as passing, and the
  // other goes on once it has rolled back.
  TPgBackend first, second;
  first.Open(Target("v7test"));
  second.Open(Target("v7test"));
  first.StartTransaction();
  second.StartTransaction();
  first.Execute("update ledger set n = n + 1 where ledgerid = 1");
  second.Execute("update ledger set n = n + 1 where ledgerid = 2");
  const auto cross = [](TPgBackend& conn, int row, int& passing) {
    try {
      conn.Execute("update ledger set n = n + 1 where ledgerid = " + std::to_string(row));
    } catch (const v7::EDatabaseLocked&) {
      ++passing;
      conn.Rollback();
    } catch (const std::exception&) {
      conn.Rollback();
    }
  };
  int firstPassing = 0, secondPassing = 0;
  std::thread other([&] { cross(first, 2, firstPassing); });
  cross(second, 1, secondPassing);
  other.join();
  EXPECT_EQ(firstPassing + secondPassing, 1);
  first.Rollback();
  second.Rollback();

  // A real serialization failure: a repeatable-read transaction writes a row that another
  // changed after it began.
  TPgBackend reader;
  reader.Open(Target("v7test"));
  reader.Execute("set default_transaction_isolation = 'repeatable read'");
  reader.StartTransaction();
  EXPECT_EQ(Show(reader.Query("select n from ledger where ledgerid = 1")), "0");
  db_->Execute("update ledger set n = 5 where ledgerid = 1");
  EXPECT_THROW(reader.Execute("update ledger set n = 6 where ledgerid = 1"), v7::EDatabaseLocked);
  reader.Rollback();
  v7::TakeSiteFailure();
}

TEST_F(PgBackend, ConnectionNumberStatementsOfTheDialectRun) {
  db_->Execute(
      "create table connectinfo (connectno integer primary key, lastnumber numeric, "
      "lastupdated timestamp, active varchar(1))");
  const std::string plain =
      "select * from connectinfo where (active = 'F') OR (now()-LASTUPDATED > 1)";
  const std::string d = "format('06/12/2026 10:00:00', 'dd/mm/yyyy hh:nn:ss')";
  db_->Execute("insert into connectinfo (connectno, lastnumber, lastupdated, active) values (1,0," +
               d + ",'T')");
  db_->Execute("update connectinfo set lastupdated = now()");         // 1: held
  db_->Execute("insert into connectinfo values (2, 6, now(), 'F')");  // released
  db_->Execute("insert into connectinfo values (3, 7, now() - interval '25 hours', 'T')");  // stale

  db_->StartTransaction();
  EXPECT_EQ(Show(db_->Query(plain + " for update")), Show(db_->Query(plain)));
  EXPECT_EQ(Show(db_->Query("select connectno from (" + plain + ") f order by 1")), "2;3");
  // Another client cannot take the rows this one holds.
  TPgBackend rival;
  rival.Open(Target("v7test"));
  rival.StartTransaction();
  EXPECT_THROW(rival.Query(plain + " for update nowait"), EDatabaseError);
  // Waiting for them ends after the lock wait, as a locked database.
  rival.Execute("set lock_timeout to '50ms'");
  EXPECT_THROW(rival.Execute("update connectinfo set active = 'F' where connectno = 2"),
               v7::EDatabaseLocked);
  rival.Rollback();
  db_->Execute("update connectinfo set lastupdated=" + d + ", lastnumber=" + v7::FloatToStr(6) +
               ", active='T' where connectno = 2");
  db_->Commit();

  // The counter save: the date as the dialect's date text, the counter as a float.
  EXPECT_EQ(
      db_->Execute("update connectinfo set lastupdated = :dt, lastnumber=:lc where connectno = :cn",
                   {{"dt", Text("06/12/2026")}, {"lc", Num(1000000000)}, {"cn", Int(2)}}),
      1);
  EXPECT_EQ(Show(db_->Query("SELECT * FROM CONNECTINFO WHERE CONNECTNO = :cno", {{"cno", Int(2)}})),
            "2|1000000000|06/12/2026|'T'");
  EXPECT_EQ(Scalar("select max(connectno) cno from connectinfo"), "3");
}

TEST_F(PgBackend, RowBufferStatementsRunThroughTheQueryObject) {
  const std::string savedTemplate = v7::DbDateTemplate, savedFormat = v7::DbDateFormat;
  v7::DbDateTemplate = "format(':value', 'dd/mm/yyyy hh:nn:ss')";
  v7::DbDateFormat = "dd/mm/yyyy";
  db_->Execute("create table item (itemid numeric(15), name varchar(40), made date, note text)");
  for (const char* driver : {"dbx", "ado"}) {
    SCOPED_TRACE(driver);
    v7::TXDS q(driver, db_, {}, "postgre");
    q.SetValue("ItemId", "7000100000001", "n");
    q.SetValue("Name", "O'Brien's `best`", "c");
    q.SetValue("Made", "31/12/2005", "d");
    q.SetValue("Note", "", "c");
    q.PostInsert("item");
    EXPECT_TRUE(q.RecordExists("item", "itemid = 7000100000001 and note is null"));
    q.SetValue("note", "", "c");
    q.SetValue("made", "01/01/2006 08:15:00", "d");
    q.InsertOrUpdate("item", "itemid = 7000100000001");
    q.GetSQL().SetText("select * from item where made = :m");
    q.ParamByName("m").SetAsString("01/01/2006");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("itemid").GetAsString(), "7000100000001");
    EXPECT_EQ(q.FieldByName("name").GetAsString(), "O'Brien's `best`");
    EXPECT_EQ(q.FieldByName("made").GetAsDateTime(), Date(2006, 1, 1));
    EXPECT_EQ(Scalar("select note from item"), "");
    q.Close();
    q.DeleteRecords("item", "itemid = 7000100000001");
    EXPECT_FALSE(q.RecordExists("item", "itemid = 7000100000001"));
  }
  v7::DbDateTemplate = savedTemplate;
  v7::DbDateFormat = savedFormat;
}

TEST_F(PgBackend, SampleSiteSchemaLoadsOnceTheCompatibilityObjectsAreIn) {
  // A schema without the objects gets them when a client opens it.
  db_->Execute("create schema site");
  const std::string site = Target("v7test") + " options='-c search_path=site'";
  TPgBackend fresh;
  fresh.Open(site);
  v7test::RunScript(fresh, "site_schema.sql");
  EXPECT_EQ(Show(fresh.Query("select siteno, finyrst, companyname from control")),
            "7|01/04/2026|'Sample Traders'");
  EXPECT_EQ(Show(fresh.Query("select * from dual")), "'X'");
  fresh.Open(site);
  EXPECT_EQ(Show(fresh.Query("select v7_compat_version()")), "1");
}

TEST_F(PgBackend, AnOperatorLoadsAnEmptyDatabaseWithPsqlCompatibilityScriptFirst) {
  db_->Execute("create database operator_site");
  const std::string psql = "/usr/lib/postgresql/15/bin/psql -q -v ON_ERROR_STOP=1 -d \"" +
                           Target("operator_site") + "\" -f ";
  for (const std::string& script :
       {v7test::SourceDir() + "/data/pg_compat.sql", v7test::FixturesDir() + "/site_schema.sql"})
    ASSERT_EQ(std::system((psql + script + " >/dev/null").c_str()), 0) << script;
  TPgBackend site;
  site.Open(Target("operator_site"));
  EXPECT_EQ(Show(site.Query("select siteno, v7_compat_version() from control")),
            "7|" + std::to_string(v7::kPgCompatVersion));
}

TEST(PgConnectionString, QuotesUserAndDatabaseAndKeepsWholeStrings) {
  EXPECT_EQ(v7::PgConnectionString("site", "v7"), "user='site' dbname='v7'");
  EXPECT_EQ(v7::PgConnectionString("o'k", "a\\b c"), "user='o\\'k' dbname='a\\\\b c'");
  EXPECT_EQ(v7::PgConnectionString("site", "host=db1 dbname=v7"), "user='site' host=db1 dbname=v7");
  EXPECT_EQ(v7::PgConnectionString("site", "postgresql://u@db1/v7"), "postgresql://u@db1/v7");

  // As shown: libpq's reading of the text, every password masked.
  const std::map<std::string, std::string> shown = {
      {"SiteUp", "SiteUp"},
      {"host=db1 dbname=SiteUp password=Se'cret", "password=******** dbname='SiteUp' host='db1'"},
      {"password = 'a b\\' c' dbname=v7", "password=******** dbname='v7'"},
      {"postgresql://u:S3cret@db1:5433/v7?sslmode=disable",
       "user='u' password=******** dbname='v7' host='db1' port='5433' sslmode='disable'"},
      {"host=db1 password", "(a connection string that libpq cannot read)"},
  };
  for (const auto& [text, expected] : shown) EXPECT_EQ(v7::PgShownConnectionString(text), expected);
}

}  // namespace
