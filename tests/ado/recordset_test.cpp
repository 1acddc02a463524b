// Recordsets: client-side snapshots, forward-only results, fabricated and updatable rows.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/errors.h"
#include "platform/ado/provider.h"
#include "platform/com/by_ref.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "tests/ado/ado_test_env.h"

namespace ado::test {
namespace {

// Gives each test the same four rows. Article 5 has the IDs 1, 2 and 4 with the SortIDs 1, 2 and
// 3; article 6 has ID 3 alone. Expected values throughout the tests are worked out from these
// rows, so a change here reaches nearly all of them.
class RecordsetTest : public AdoTest {
 protected:
  void SetUp() override {
    // ID 2 has a Null picture and ID 4 an empty one, two things that must stay apart when read. ID
    // 3 lies between the rows of article 5, so a filter or a write that reaches too far shows up.
    Sql("INSERT INTO QC_ArtQcDetail (ID, ArtID, SortID, SortName, Picture) VALUES "
        "(1, 5, '1', 'first', x'0A0B'), (2, 5, '2', 'second', NULL), (3, 6, '1', 'other', x'FF'),"
        "(4, 5, '3', 'third', x'')");
  }

  // Begins with MoveFirst, so it needs a recordset that can go back and has at least one row; on
  // an empty one MoveFirst raises adErrNoCurrentRecord. It leaves rs at EOF.
  static std::vector<std::u16string> SortIds(Recordset& rs) {
    std::vector<std::u16string> ids;
    for (rs.MoveFirst(); !rs.IsEOF(); rs.MoveNext()) {
      ids.push_back(rs.Fields(u"SortID").Value().ToText());
    }
    return ids;
  }
};

com::Variant Bytes(std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return com::Variant::Bytes(v);
}

// A client-side recordset holds its rows itself. The test takes away what lies behind it step by
// step, first the link to the connection, then the open connection, then the Connection object,
// and finally changes the table it was read from.
TEST_F(RecordsetTest, ClientSnapshotStaysReadableAfterDisconnectAndClose) {
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  rs.Open(u"Select SortID, SortName, Picture From QC_ArtQcDetail Where ArtID = 5 Order By SortID",
          cn, adOpenUnspecified, adLockUnspecified, -1);
  EXPECT_EQ(rs.RecordCount(), 3);
  rs.Disconnect();
  VARIANT active;
  // Asked of the raw interface to see the exact variant: a disconnected recordset answers with
  // VT_DISPATCH and a null pointer, not with an empty variant. ASSERT is needed because active is
  // not initialized and could not be read after a failed call.
  ASSERT_EQ(rs.get()->get_ActiveConnection(&active), com::S_OK);
  EXPECT_EQ(active.vt, com::VT_DISPATCH);
  EXPECT_EQ(active.pdispVal, nullptr);
  cn.Close();
  cn.Release();

  // The session goes back to the pool and serves the next connection, which changes the rows.
  Connection other = OpenConnection();
  other.Execute(u"Delete From QC_ArtQcDetail", nullptr, adExecuteNoRecords);
  // The delete is already committed, while the insert below stays inside this open transaction.
  // Neither may show in the snapshot.
  other.Execute(u"Begin", nullptr, adExecuteNoRecords);
  other.Execute(u"Insert Into QC_ArtQcDetail (ArtID, SortID) Values (5, '9')", nullptr,
                adExecuteNoRecords);

  EXPECT_EQ(rs.State(), adStateOpen);
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_EQ(SortIds(rs), (std::vector<std::u16string>{u"1", u"2", u"3"}));
  // Goes backwards over IDs 4, 2 and 1. The empty picture is a byte array of size 0, the missing
  // one is Null, and the first has its two bytes 0A and 0B.
  rs.MoveLast();
  EXPECT_EQ(rs.Fields(u"SortName").Value().ToText(), u"third");
  EXPECT_EQ(rs.Fields(u"Picture").Value().ByteView().size(), 0u);
  EXPECT_TRUE(rs.Fields(u"Picture").Value().IsByteArray());
  rs.MovePrevious();
  EXPECT_TRUE(rs.Fields(u"Picture").Value().IsNull());
  rs.MovePrevious();
  EXPECT_EQ(rs.Fields(u"Picture").Value().ByteView().size(), 2u);
  rs.Close();
  EXPECT_EQ(rs.State(), adStateClosed);
}

// Without Disconnect the recordset still refers to its connection when that is closed and goes out
// of scope. The rows must survive this as well; in the order of ID their SortIDs are 1, 2, 1, 3.
TEST_F(RecordsetTest, ClientSnapshotOutlivesItsConnectionWithoutDisconnect) {
  Recordset rs = Recordset::Create();
  {
    Connection cn = OpenConnection();
    rs.SetCursorLocation(adUseClient);
    rs.Open(u"Select SortID From QC_ArtQcDetail Order By ID", cn);
    cn.Close();
  }
  EXPECT_EQ(rs.State(), adStateOpen);
  EXPECT_EQ(SortIds(rs), (std::vector<std::u16string>{u"1", u"2", u"1", u"3"}));
}

// A server-side cursor reads through the Open of its connection it came from: a later Open of
// the same Connection object does not bring it back, on this thread or another.
TEST_F(RecordsetTest, AServerCursorBelongsToTheOpenOfItsConnection) {
  constexpr std::u16string_view kSql =
      u"Select SortID From QC_ArtQcDetail Where ArtID = 5 Order By ID";
  Connection cn = OpenConnection();
  Recordset first = cn.Execute(kSql);
  EXPECT_EQ(first.Fields(u"SortID").Value().ToText(), u"1");
  cn.Close();
  EXPECT_EQ(first.State(), adStateClosed);
  cn.Open(ConnectionString());
  // The connection is open again under the same object, so asking whether it is open is not
  // enough: the cursor has to know which Open it came from.
  EXPECT_EQ(first.State(), adStateClosed);
  EXPECT_EQ(ErrorOf([&] { first.IsEOF(); }).number(), adErrObjectClosed);

  Recordset second = cn.Execute(kSql);
  // Taken once and read on each row of the loop below: a Field gives the value of the row that is
  // current when it is asked, not of the row it was taken on.
  Field_ sortId = second.Fields(u"SortID");
  std::vector<std::u16string> seen;
  // Joined at once, so the two threads do not use the cursor at the same time, and seen can be
  // read afterwards without a lock.
  std::thread([&] {
    // Handed to another thread, the cursor and its Field still read, until the connection
    // closes there.
    for (; !second.IsEOF(); second.MoveNext()) seen.push_back(sortId.Value().ToText());
    cn.Close();
  }).join();
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"1", u"2", u"3"}));
  EXPECT_EQ(second.State(), adStateClosed);
  EXPECT_EQ(ErrorOf([&] { sortId.Value(); }).number(), adErrObjectClosed);
  EXPECT_EQ(first.State(), adStateClosed);
}

// The statement of Open may come as a text, by reference or inside a by-reference VARIANT;
// once opened, the snapshot does not need the caller's text any more.
TEST_F(RecordsetTest, OpenTakesTheStatementInEveryFormAndKeepsNoneOfIt) {
  Connection cn = OpenConnection();
  // Form 0 passes the text itself, form 1 a reference to the text, and form 2 a reference to a
  // VARIANT that holds it.
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    com::Bstr text(u"Select SortID From QC_ArtQcDetail Where ArtID = 5 Order By ID");
    com::Variant holder = com::Variant::Text(text.view());
    VARIANT source;
    // source only borrows its string from text or holder. It must not be cleared, as that would
    // free a string which still has an owner.
    com::VariantInit(&source);
    if (form == 0) {
      source.vt = com::VT_BSTR;
      source.bstrVal = text.get();
    } else if (form == 1) {
      source = com::ByRef(text);
    } else {
      source = com::ByRef(holder);
    }
    com::Variant connection;
    {
      VARIANT& c = *connection.out();
      c.vt = com::VT_DISPATCH;
      c.pdispVal = cn.get();
      // A VARIANT that holds an interface pointer owns a reference to it. The pointer is copied in
      // from cn, which keeps its own, so one more has to be counted.
      cn.get()->AddRef();
    }
    Recordset rs = Recordset::Create();
    rs.SetCursorLocation(adUseClient);
    com::check(rs.get()->Open(source, connection.raw(), adOpenUnspecified, adLockUnspecified, -1));
    // Both strings change between Open and the first read. A recordset that came back to the
    // caller's text for its rows would now fail or show something else.
    text = com::Bstr(u"Select nothing at all, overwritten");
    holder = com::Variant::Text(u"nor this");
    EXPECT_EQ(SortIds(rs), (std::vector<std::u16string>{u"1", u"2", u"3"}));
  }
  // A source of no statement type is refused as before.
  Recordset rs = Recordset::Create();
  com::Variant number = com::Variant::I4(7);
  com::Variant none;
  // The raw call returns an HRESULT, not an ADO error number. The expected one is taken from a
  // thrown error of the same kind, so the conversion is not spelled out here.
  EXPECT_EQ(rs.get()->Open(number.raw(), none.raw(), adOpenUnspecified, adLockUnspecified, -1),
            ErrorOf([] { ThrowAdo(adErrInvalidArgument, u"Recordset"); }).hresult());
}

TEST_F(RecordsetTest, EmptyResultsAreAtBothBofAndEof) {
  Connection cn = OpenConnection();
  struct Case {
    const char* name;
    CursorLocationEnum location;
    // A client-side recordset has read its result and knows that it holds 0 rows. A server-side
    // one does not count and answers -1.
    LONG count;
  };
  for (const Case& c : {Case{"client", adUseClient, 0}, Case{"server", adUseServer, -1}}) {
    SCOPED_TRACE(c.name);
    Recordset rs = Recordset::Create();
    rs.SetCursorLocation(c.location);
    rs.Open(u"Select SortID, SortName From QC_ArtQcDetail Where ArtID = -1", cn);
    EXPECT_EQ(rs.State(), adStateOpen);
    EXPECT_TRUE(rs.BOF());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.RecordCount(), c.count);
    // The columns are known even though there are no rows. Names and counts can be read; only a
    // value needs a current record.
    EXPECT_EQ(rs.FieldCount(), 2);
    EXPECT_EQ(rs.Fields(1).Name(), u"SortName");
    com::Error noRow = ErrorOf([&] { rs.Fields(u"SortID").Value(); });
    EXPECT_EQ(noRow.number(), adErrNoCurrentRecord);
    EXPECT_EQ(noRow.description(),
              u"Either BOF or EOF is True, or the current record has been deleted. Requested "
              u"operation requires a current record.");
    EXPECT_EQ(ErrorOf([&] { rs.MoveNext(); }).number(), adErrNoCurrentRecord);
    EXPECT_EQ(ErrorOf([&] { rs.MoveFirst(); }).number(), adErrNoCurrentRecord);
  }
  Recordset executed = cn.Execute(u"Select SortID From QC_ArtQcDetail Where ArtID = -1");
  EXPECT_TRUE(executed.BOF() && executed.IsEOF());
}

// BOF and EOF are places of their own, one step before the first row and one after the last.
// Moving onto them is allowed and moving further is an error that leaves the position alone, so
// the opposite move lands on the nearest row. The filter leaves two rows: from BOF, MoveNext gives
// SortID 1; from EOF, MovePrevious gives 2.
TEST_F(RecordsetTest, MovesStopAtBofAndEof) {
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  rs.Open(u"Select SortID From QC_ArtQcDetail Where ArtID = 5 And SortID < '3' Order By SortID",
          cn);
  EXPECT_FALSE(rs.BOF());
  rs.MovePrevious();
  EXPECT_TRUE(rs.BOF());
  EXPECT_FALSE(rs.IsEOF());
  EXPECT_EQ(ErrorOf([&] { rs.MovePrevious(); }).number(), adErrNoCurrentRecord);
  rs.MoveNext();
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"1");
  rs.MoveLast();
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"2");
  rs.MoveNext();
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(ErrorOf([&] { rs.MoveNext(); }).number(), adErrNoCurrentRecord);
  rs.MovePrevious();
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"2");

  // Connection.Execute gives a forward-only cursor: no count, no way back.
  Recordset fwd = cn.Execute(u"Select SortID From QC_ArtQcDetail Order By ID");
  EXPECT_EQ(fwd.RecordCount(), -1);
  fwd.MoveNext();
  EXPECT_EQ(ErrorOf([&] { fwd.MovePrevious(); }).number(), com::hr(0x80040E24));
  // There is a current row here, so the refusal is about the cursor: it is read-only and the
  // change is not supported at all.
  EXPECT_EQ(ErrorOf([&] { fwd.Fields(u"SortID").SetValue(com::Variant::Text(u"x")); }).number(),
            adErrFeatureNotAvailable);
}

// A cell as a test compares it: its type and its value.
std::string Shown(const com::Variant& v) {
  // Null and byte arrays are sorted out before ToText is used. A byte array shows its size alone,
  // so two pictures of equal length look the same here.
  if (v.IsNull()) return "null";
  if (v.IsByteArray()) return "bytes:" + std::to_string(v.ByteView().size());
  // The type number in front keeps apart values whose text is equal: the integer 1 gives 3:1 and
  // the text 1 gives 8:1.
  return std::to_string(v.vt()) + ":" + Utf8(v.ToText());
}

// Rows read together give the values each field gives, from the current row on, and stop on
// the row the reader does not take, which is then the current one; taking a row moves past
// it as MoveNext does (a pending change is written), at EOF there is nothing to read, and
// reading where no row is current fails as reading a field does.
TEST_F(RecordsetTest, RowsReadTogetherAreTheFieldsValuesAndStopWhereTheReaderDoes) {
  Connection cn = OpenConnection();
  const std::u16string sql = u"Select ID, SortName, Picture From QC_ArtQcDetail Order By ID";
  std::vector<std::string> byField;
  Recordset one = Recordset::Create();
  one.SetCursorLocation(adUseClient);
  one.Open(sql, cn);
  for (; !one.IsEOF(); one.MoveNext()) {
    for (LONG i = 0; i < one.FieldCount(); ++i) byField.push_back(Shown(one.Fields(i).Value()));
  }
  // Four rows of three columns make 12 values. With fewer, the comparisons below would prove
  // little.
  ASSERT_EQ(byField.size(), 12u);

  for (CursorLocationEnum location : {adUseClient, adUseServer}) {
    SCOPED_TRACE(location == adUseClient ? "client" : "server");
    Recordset rs = Recordset::Create();
    rs.SetCursorLocation(location);
    rs.Open(sql, cn);
    std::vector<std::string> together;
    int calls = 0;
    // Records the first two rows and refuses the third. The refused row has been offered all the
    // same, so calls ends at 3 while together holds 2 * 3 = 6 values.
    auto firstTwo = [&](std::span<const com::Variant> cells) {
      if (++calls > 2) return false;
      for (const com::Variant& c : cells) together.push_back(Shown(c));
      return true;
    };
    rs.ReadRows(firstTwo);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rs.Fields(u"ID").Value().ToI4(), 3);  // the row not taken
    // Goes on with the row refused before. It was not recorded then, so together ends up with each
    // row once and equals byField.
    rs.ReadRows([&](std::span<const com::Variant> cells) {
      for (const com::Variant& c : cells) together.push_back(Shown(c));
      return true;
    });
    EXPECT_EQ(together, byField);
    EXPECT_TRUE(rs.IsEOF());
    // This reader would raise calls to 4 if it were called. At EOF it is not, and that is no
    // error.
    rs.ReadRows([&](std::span<const com::Variant>) { return ++calls > 0; });
    EXPECT_EQ(calls, 3);
  }

  // A reader's own failure comes through as it is, on the row it failed on.
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  rs.Open(sql, cn);
  rs.MoveNext();
  // The reader's exception must arrive with its own type, not wrapped in a com::Error. The row it
  // failed on does not count as taken, so ID 2 stays current.
  EXPECT_THROW(rs.ReadRows([](std::span<const com::Variant>) -> bool {
    throw std::out_of_range("the reader's");
  }),
               std::out_of_range);
  EXPECT_EQ(rs.Fields(u"ID").Value().ToI4(), 2);
  rs.MoveFirst();
  // Leads to BOF while the recordset does have rows. ReadRows must fail there as a field does and
  // not quietly begin with the first row.
  rs.MovePrevious();
  auto none = [](std::span<const com::Variant>) {
    ADD_FAILURE() << "a row where none is current";
    return true;
  };
  EXPECT_EQ(ErrorOf([&] { rs.ReadRows(none); }).number(),
            ErrorOf([&] { rs.Fields(u"ID").Value(); }).number());
  rs.Close();
  EXPECT_EQ(ErrorOf([&] { rs.ReadRows(none); }).number(), adErrObjectClosed);

  // A server-side cursor whose connection closed reads nothing more.
  Recordset fwd = cn.Execute(sql);
  cn.Close();
  EXPECT_EQ(ErrorOf([&] { fwd.ReadRows(none); }).number(), adErrObjectClosed);

  // A change to the current row is written when the row is taken, as MoveNext writes it.
  Connection again = OpenConnection();
  Recordset updatable = Recordset::Create();
  updatable.Open(u"Select SortName From QC_ArtQcDetail Where ArtID = 5 Order By ID", again,
                 adOpenDynamic, adLockOptimistic);
  // Leaves a pending change, with no Update after it. ReadRows has to write it when it moves past
  // the row, otherwise the table would still say first.
  updatable.Fields(u"SortName").SetValue(com::Variant::Text(u"renamed"));
  std::vector<std::string> names;
  updatable.ReadRows([&](std::span<const com::Variant> cells) {
    names.push_back(Utf8(cells[0].ToText()));
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"renamed", "second", "third"}));
  updatable.Close();
  // Read beside ADO, since the names collected above could come from the recordset's own copy of
  // the row.
  EXPECT_EQ(Rows("SELECT SortName FROM QC_ArtQcDetail WHERE ArtID = 5 ORDER BY ID"),
            (std::vector<std::string>{"renamed", "second", "third"}));
}

TEST_F(RecordsetTest, FieldsAreFoundByNameWithoutCaseOrByIndex) {
  Connection cn = OpenConnection();
  // The alias replaces the column's name: the second field answers to Name, in whatever case, and
  // no longer to SortName.
  Recordset rs = cn.Execute(u"Select ArtID, SortName As Name From QC_ArtQcDetail Where ID = 1");
  EXPECT_EQ(rs.Fields(u"artid").Value().ToI4(), 5);
  EXPECT_EQ(rs.Fields(u"NAME").Value().ToText(), u"first");
  EXPECT_EQ(rs.Fields(0).Name(), u"ArtID");
  // Four ways to miss: the name hidden by the alias, an empty name, an index equal to the number
  // of fields (0 and 1 exist, 2 does not) and a negative one.
  for (auto lookup :
       std::vector<std::function<void()>>{[&] { rs.Fields(u"SortName"); }, [&] { rs.Fields(u""); },
                                          [&] { rs.Fields(2); }, [&] { rs.Fields(-1); }}) {
    com::Error e = ErrorOf(lookup);
    EXPECT_EQ(e.number(), adErrItemNotFound);
    EXPECT_EQ(e.description(),
              u"Item cannot be found in the collection corresponding to the requested name or "
              u"ordinal.");
  }
}

TEST_F(RecordsetTest, FieldsItemTakesEveryFormOfIndex) {
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select ArtID, SortName As Name From QC_ArtQcDetail Where ID = 1");
  com::ComPtr<Fields> fields;
  ASSERT_EQ(rs.get()->get_Fields(&fields), com::S_OK);
  com::Bstr name(u"name");
  // The by-reference cases point at nameRef, nameText and one, so these are locals that outlive
  // the table and the loop over it.
  com::BSTR nameRef = name.get();
  com::Variant nameText = com::Variant::Text(u"NAME");
  std::int32_t one = 1;
  com::VARIANT i2;
  com::VariantInit(&i2);
  i2.vt = com::VT_I2;
  i2.iVal = 1;
  // The type of the index decides how it is read. A text is a name even when it consists of
  // digits, so the text 1 finds nothing, while the number 1, as I2 or I4, finds the second field.
  struct Case {
    std::string what;
    // Owns its content when it was detached from a Variant, and points at a local when VT_BYREF is
    // set. The loop below clears it accordingly.
    com::VARIANT index;
    std::u16string found;  // empty: not found
  } cases[] = {
      {"name", com::Variant::Text(u"nAmE").Detach(), u"Name"},
      {"name by reference", com::ByRef(nameRef), u"Name"},
      {"variant by reference", com::ByRef(nameText), u"Name"},
      {"I4", com::Variant::I4(0).Detach(), u"ArtID"},
      {"I2", i2, u"Name"},
      {"I4 by reference", com::ByRef(one), u"Name"},
      {"digits are a name", com::Variant::Text(u"1").Detach(), u""},
      {"unknown name", com::Variant::Text(u"SortName").Detach(), u""},
      {"past the end", com::Variant::I4(2).Detach(), u""},
      {"Null", com::Variant::Null().Detach(), u""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    com::ComPtr<Field> f;
    const com::HRESULT h = fields->get_Item(c.index, &f);
    if (c.found.empty()) {
      EXPECT_EQ(h, com::HResultFromRuntimeError(adErrItemNotFound));
      com::ErrorRecord info;
      // Has to come right after the failed call: the error record is shared by the whole thread,
      // and reading it takes it away.
      ASSERT_EQ(com::GetErrorInfo(&info), com::S_OK);
      EXPECT_EQ(info.source, u"ADODB.Fields");
    } else {
      ASSERT_EQ(h, com::S_OK);
      EXPECT_EQ(Field_(f).Name(), c.found);
    }
    // Detached values have no other owner and are freed here. What a by-reference one points at
    // belongs to a local above.
    if (!(c.index.vt & com::VT_BYREF)) com::VariantClear(&c.index);
  }
  // The wrapper's look-ups fail as the collection's do, with the same error.
  com::Error byName = ErrorOf([&] { rs.Fields(u"SortName"); });
  com::Error byIndex = ErrorOf([&] { rs.Fields(2); });
  for (const com::Error& e : {byName, byIndex}) {
    EXPECT_EQ(e.number(), adErrItemNotFound);
    EXPECT_EQ(e.source(), u"ADODB.Fields");
  }
  // A Field keeps to the columns it was taken from.
  Field_ taken = rs.Fields(u"Name");
  rs.Close();
  // The two errors differ on purpose of the check: a Field taken earlier finds its recordset
  // closed, while a new look-up finds no field of that name, because a closed query result has no
  // fields left.
  EXPECT_EQ(ErrorOf([&] { taken.Value(); }).number(), adErrObjectClosed);
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"Name"); }).number(), adErrItemNotFound);
}

TEST_F(RecordsetTest, AFieldLivesAsLongAsItIsHeldAndKeepsToItsColumns) {
  // A held Field keeps its recordset: readable and writable after every other reference went.
  Field_ kept = [] {
    Recordset rs = Recordset::Create();
    rs.AppendField(u"A", adVarWChar, 10);
    rs.AppendField(u"B", adInteger, 4);
    rs.OpenFabricated();
    rs.AddNew();
    rs.Fields(u"A").SetValue(com::Variant::Text(u"one"));
    Field_ again = rs.Fields(u"a");
    EXPECT_EQ(again.Value().ToText(), u"one");
    // rs and again end with this lambda, so the returned Field is all that still holds the
    // recordset. Its new record is still pending, as Update was not called.
    return rs.Fields(u"B");
  }();
  EXPECT_TRUE(kept.Value().IsNull());
  kept.SetValue(com::Variant::I4(7));
  EXPECT_EQ(kept.Value().ToI4(), 7);
  EXPECT_EQ(kept.Name(), u"B");

  // A Field taken before more fields were appended still answers for its own column, beside
  // the Fields of those appended after it.
  {
    Recordset grown = Recordset::Create();
    grown.AppendField(u"A", adVarWChar, 10);
    // Taken while A is the only field. B and C are appended afterwards, and a must still write to
    // and read from column 0 once rows exist.
    Field_ a = grown.Fields(u"A");
    grown.AppendField(u"B", adInteger, 4);
    Field_ b = grown.Fields(1);
    grown.AppendField(u"C", adVarWChar, 10);
    grown.OpenFabricated();
    grown.AddNew();
    a.SetValue(com::Variant::Text(u"first"));
    b.SetValue(com::Variant::I4(2));
    grown.Fields(u"C").SetValue(com::Variant::Text(u"third"));
    grown.Update();
    EXPECT_EQ(a.Name(), u"A");
    EXPECT_EQ(grown.Fields(0).Value().ToText(), u"first");
    EXPECT_EQ(b.Value().ToI4(), 2);
    EXPECT_EQ(grown.Fields(u"c").Value().ToText(), u"third");
    EXPECT_EQ(a.Value().ToText(), u"first");
  }

  // Reopened on other columns, a recordset's earlier Fields answer as columns that are gone,
  // however often it is reopened; its new ones read the new columns.
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.Open(u"Select SortID, ArtID From QC_ArtQcDetail Where ID = 1", cn);
  Field_ first = rs.Fields(u"SortID");
  Field_ byIndex = rs.Fields(1);
  EXPECT_EQ(first.Value().ToText(), u"1");
  EXPECT_EQ(byIndex.Value().ToI4(), 5);
  const char* statements[] = {
      "Select SortName As SortID From QC_ArtQcDetail Where ID = 2",
      "Select SortName As SortID, ID From QC_ArtQcDetail Where ID = 3",
      "Select SortName As SortID From QC_ArtQcDetail Where ID = 1",
  };
  // The SortName of IDs 2, 3 and 1, in the order of the statements above.
  const char16_t* names[] = {u"second", u"other", u"first"};
  // Each new result has a column called SortID again, yet the old Field must not take it for its
  // own. In the second round there is also a column at index 1, which byIndex must not pick up
  // either.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rs.Close();
    rs.Open(Utf16(statements[round]), cn);
    EXPECT_EQ(ErrorOf([&] { first.Value(); }).number(), adErrItemNotFound);
    EXPECT_EQ(ErrorOf([&] { byIndex.Name(); }).number(), adErrItemNotFound);
    Field_ now = rs.Fields(u"sortid");
    EXPECT_EQ(now.Value().ToText(), names[round]);
    EXPECT_EQ(rs.Fields(0).Name(), u"SortID");
  }
  rs.Close();
  // Being closed goes before being gone: the same Field that answered adErrItemNotFound while the
  // recordset was open now reports the closed object.
  EXPECT_EQ(ErrorOf([&] { first.Value(); }).number(), adErrObjectClosed);
}

// Without a database behind it, the recordset takes its columns from AppendField and its rows from
// AddNew. Columns can be added only before OpenFabricated, rows only after it.
TEST_F(RecordsetTest, FabricatedRecordsetHoldsWhatCallersPutIn) {
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  rs.AppendField(u"SortID", adVarWChar, 4, adFldIsNullable);
  rs.AppendField(u"Count", adInteger, 4, adFldIsNullable);
  rs.AppendField(u"Data", adLongVarBinary, 0, adFldIsNullable | adFldLong);
  // Names are compared without case, so sortid clashes with SortID. The refused field leaves no
  // trace: the count stays at 3.
  EXPECT_EQ(ErrorOf([&] { rs.AppendField(u"sortid", adVarWChar, 4); }).number(), 3367);
  EXPECT_EQ(rs.FieldCount(), 3);
  rs.OpenFabricated();
  EXPECT_TRUE(rs.BOF() && rs.IsEOF());
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_EQ(ErrorOf([&] { rs.AppendField(u"Late", adVarWChar, 4); }).number(), adErrObjectOpen);

  rs.AddNew();
  EXPECT_TRUE(rs.Fields(u"SortID").Value().IsNull());  // an unset field is Null
  rs.Fields(u"SortID").SetValue(com::Variant::Text(u"10"));
  // The text is converted to the type of the field when it is set. It is read back below as a
  // VT_I4 holding 42.
  rs.Fields(u"Count").SetValue(com::Variant::Text(u"42"));
  rs.Fields(u"Data").AppendChunk(Bytes({1, 2}));
  // Adds to the chunk before it: {1, 2} and {3} are read back as the three bytes 1, 2, 3.
  rs.Fields(u"Data").AppendChunk(Bytes({3}));
  rs.Update();
  rs.AddNew();
  rs.Fields(u"SortID").SetValue(com::Variant::Null());
  rs.Fields(u"Count").SetValue(com::Variant::I4(-7));
  rs.AddNew();  // the pending new record is kept
  rs.Fields(u"SortID").SetValue(com::Variant::Text(u"it's"));
  rs.Update();
  // Three records: the first ended by Update, the second by the AddNew that followed it, the third
  // by Update again.
  EXPECT_EQ(rs.RecordCount(), 3);

  rs.MoveFirst();
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"10");
  com::Variant count = rs.Fields(u"count").Value();
  EXPECT_EQ(count.vt(), com::VT_I4);
  EXPECT_EQ(count.raw().lVal, 42);
  EXPECT_EQ(rs.Fields(u"Data").Value().ToBytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(rs.Fields(u"Data").ActualSize(), 3);
  rs.MoveNext();
  EXPECT_TRUE(rs.Fields(u"SortID").Value().IsNull());
  EXPECT_EQ(rs.Fields(u"Count").Value().ToI4(), -7);
  EXPECT_TRUE(rs.Fields(u"Data").Value().IsNull());
  rs.MoveNext();
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"it's");
  rs.MoveNext();
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }).number(), adErrNoCurrentRecord);
  // The text x would not convert to an integer either, but with no current record that is what
  // gets reported.
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"Count").SetValue(com::Variant::Text(u"x")); }).number(),
            adErrNoCurrentRecord);
  rs.MoveFirst();
  // Now a row is current, so the value is looked at, and many fails in the conversion to
  // adInteger.
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"Count").SetValue(com::Variant::Text(u"many")); }).number(),
            3421);
  rs.Disconnect();  // callers may do this to any client-side recordset
  EXPECT_EQ(rs.RecordCount(), 3);
}

// Rows appended at once hold what AddNew, Value and Update would have put in.
TEST_F(RecordsetTest, RowsAppendedAtOnceAreConvertedAsFieldValuesAre) {
  Recordset rs = Recordset::Create();
  rs.AppendField(u"SortID", adVarWChar, 4);
  rs.AppendField(u"Count", adInteger, 4);
  rs.AppendField(u"Big", adBigInt, 8);
  rs.AppendField(u"Day", adDate, 8);
  // Fails even for an empty list: the recordset has fields but has not been opened yet.
  EXPECT_EQ(ErrorOf([&] { rs.AppendRows({}); }).number(), adErrObjectClosed);
  rs.OpenFabricated();
  rs.AddNew();  // a pending new record is kept
  rs.Fields(u"SortID").SetValue(com::Variant::Text(u"0"));
  std::vector<std::vector<com::Variant>> rows(3);
  // The text 42 becomes an I4 in Count. The numbers for Big and Day keep the type they came with,
  // so expected below has VT_I4 in an adBigInt field and VT_R8 in a date field.
  rows[0] = {com::Variant::Text(u"1"), com::Variant::Text(u"42"), com::Variant::I4(5),
             com::Variant::R8(45000.5)};
  // The number 2 becomes a text in SortID, and the two Empty values become Null. 1ll << 40 does
  // not fit into 32 bits, so Big has to give it back as an I8.
  rows[1] = {com::Variant::I4(2), com::Variant(), com::Variant::I8(1ll << 40), com::Variant()};
  rows[2] = {com::Variant::Text(u"3")};  // the rest Null
  rs.AppendRows(std::move(rows));
  // The pending record and the three appended ones make 4. Had the pending one been dropped, the
  // count would be 3.
  EXPECT_EQ(rs.RecordCount(), 4);
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"3");  // on the last row
  EXPECT_TRUE(rs.Fields(u"Count").Value().IsNull());
  struct Expected {
    const char16_t* sortId;
    com::VARTYPE countVt;
    com::VARTYPE bigVt;
    com::VARTYPE dayVt;  // Empty is Null in a field of any type
  } expected[] = {{u"0", com::VT_NULL, com::VT_NULL, com::VT_NULL},
                  {u"1", com::VT_I4, com::VT_I4, com::VT_R8},
                  {u"2", com::VT_NULL, com::VT_I8, com::VT_NULL},
                  {u"3", com::VT_NULL, com::VT_NULL, com::VT_NULL}};
  rs.MoveFirst();
  for (const auto& e : expected) {
    // Each sortId is a single character, so copying one of them gives the whole label.
    SCOPED_TRACE(std::string(e.sortId, e.sortId + 1));
    com::Variant sortId = rs.Fields(u"SortID").Value();
    EXPECT_EQ(sortId.vt(), com::VT_BSTR);
    EXPECT_EQ(sortId.ToText(), e.sortId);
    EXPECT_EQ(rs.Fields(u"Count").Value().vt(), e.countVt);
    EXPECT_EQ(rs.Fields(u"Big").Value().vt(), e.bigVt);
    EXPECT_EQ(rs.Fields(u"Day").Value().vt(), e.dayVt);
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.IsEOF());
  rs.MoveFirst();
  rs.MoveNext();
  EXPECT_EQ(rs.Fields(u"Count").Value().ToI4(), 42);

  // A value that does not convert adds none of the rows.
  std::vector<std::vector<com::Variant>> bad(2);
  bad[0] = {com::Variant::Text(u"4"), com::Variant::I4(1)};
  bad[1] = {com::Variant::Text(u"5"), com::Variant::Text(u"many")};
  // The first row is good by itself and is still not added: the count stays at 4, so a caller
  // never has to work out how far a failed append got.
  EXPECT_EQ(ErrorOf([&] { rs.AppendRows(std::move(bad)); }).number(), 3421);
  EXPECT_EQ(rs.RecordCount(), 4);

  Connection cn = OpenConnection();
  Recordset read = Recordset::Create();
  read.SetCursorLocation(adUseClient);
  read.Open(u"Select SortID From QC_ArtQcDetail", cn);
  // This recordset is open, but its rows come from a query. The error therefore differs from the
  // one for a closed recordset above.
  EXPECT_EQ(ErrorOf([&] { read.AppendRows({}); }).number(), adErrFeatureNotAvailable);
}

// A block of rows is taken as the same rows appended one by one would be: whole onto a
// recordset without rows, after the rows it has, narrower or wider than the fields.
TEST_F(RecordsetTest, ABlockOfRowsAppendsWhatTheSameRowsAppendedOneByOneWould) {
  auto make = [] {
    Recordset rs = Recordset::Create();
    rs.AppendField(u"SortID", adVarWChar, 4);
    rs.AppendField(u"Count", adInteger, 4);
    rs.OpenFabricated();
    return rs;
  };
  // Puts a whole recordset into one string: type and text of each value, a bar after each row, and
  // at the end the SortID of the row that was current on entry. Comparing two such strings thus
  // compares the position after the append as well as the rows.
  auto seen = [](Recordset& rs) {
    std::string s;
    // An empty recordset has no current row to read and MoveFirst would fail on it, so it is
    // described by an empty string.
    if (rs.BOF() && rs.IsEOF()) return s;
    // Read before the walk below, which moves away from this row.
    const std::u16string last = rs.Fields(u"SortID").Value().ToText();
    rs.MoveFirst();
    for (; !rs.IsEOF(); rs.MoveNext()) {
      for (LONG i = 0; i < 2; ++i) {
        const com::Variant v = rs.Fields(i).Value();
        s += std::to_string(v.vt()) + ":" + (v.IsNull() ? "" : com::Utf16ToUtf8(v.ToText())) + " ";
      }
      s += "| ";
    }
    return s + "last " + com::Utf16ToUtf8(last);
  };
  using V = com::Variant;
  struct Case {
    const char* what;
    // Cells in each row of the block, against two fields. With 1, Count is left Null; with 3, the
    // third cell has no field to go to.
    std::size_t width;
    std::vector<std::vector<V>> before;  // appended row by row first
  } cases[] = {
      {"as wide, onto no rows", 2, {}},
      {"as wide, after rows", 2, {{V::Text(u"0"), V::I4(9)}}},
      {"narrower", 1, {}},
      {"wider, after rows", 3, {{V::Text(u"0")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same values, as a block and as rows, the block's surplus cells the rows' too.
    auto values = [&] {
      std::vector<std::vector<V>> rows(3);
      rows[0] = {V::Text(u"1"), V::Text(u"42"), V::Text(u"x")};
      rows[1] = {V::I4(2), V(), V::I4(1)};
      rows[2] = {V::Text(u"3"), V::R8(7), V()};
      // Cuts each row to the width under test: 1 keeps the SortID alone, 2 drops the third cell, 3
      // keeps all.
      for (auto& r : rows) r.resize(c.width);
      return rows;
    };
    // A block is flat, one row after the other. Three rows of width 2 make 6 cells, and cell 3,
    // counted from 0, is the Count of the second row.
    std::vector<V> cells;
    for (auto& r : values()) {
      for (auto& v : r) cells.push_back(std::move(v));
    }
    Recordset byBlock = make();
    Recordset byRows = make();
    // Both recordsets begin with the same rows. Where before is empty this appends nothing, and
    // the block then goes onto a recordset without rows.
    byBlock.AppendRows(c.before);
    byRows.AppendRows(c.before);
    byBlock.AppendRowBlock(provider::Rows(std::move(cells), c.width, 3));
    byRows.AppendRows(values());
    EXPECT_EQ(byBlock.RecordCount(), static_cast<LONG>(c.before.size() + 3));
    EXPECT_EQ(seen(byBlock), seen(byRows));
  }
  // What a block gives, spelled out once.
  Recordset rs = make();
  std::vector<V> cells;
  cells.push_back(V::Text(u"1"));
  cells.push_back(V::Text(u"42"));
  rs.AppendRowBlock(provider::Rows(std::move(cells), 2, 1));
  // Type 8 is a text and type 3 an integer: 42 went in as text and was converted for Count. The
  // appended row is the current one.
  EXPECT_EQ(seen(rs), "8:1 3:42 | last 1");

  // A value that does not convert adds none of the block's rows; nor can a block go where
  // rows cannot be appended.
  std::vector<V> bad;
  for (const V& v : {V::Text(u"4"), V::I4(1), V::Text(u"5"), V::Text(u"many")}) {
    bad.push_back(v);
  }
  // Two rows of two cells, of which only the last cell does not convert. The count checked next is
  // still 1, so the good first row was not kept.
  EXPECT_EQ(ErrorOf([&] { rs.AppendRowBlock(provider::Rows(std::move(bad), 2, 2)); }).number(),
            3421);
  EXPECT_EQ(rs.RecordCount(), 1);
  Recordset closed = Recordset::Create();
  closed.AppendField(u"A", adInteger, 4);
  EXPECT_EQ(ErrorOf([&] { closed.AppendRowBlock(provider::Rows(1)); }).number(), adErrObjectClosed);
  Connection cn = OpenConnection();
  Recordset read = Recordset::Create();
  read.SetCursorLocation(adUseClient);
  read.Open(u"Select SortID From QC_ArtQcDetail", cn);
  EXPECT_EQ(ErrorOf([&] { read.AppendRowBlock(provider::Rows(1)); }).number(),
            adErrFeatureNotAvailable);
  // The cells have to fill the rows exactly: one row of width 2 takes 2 cells, and 3 are given.
  EXPECT_THROW(provider::Rows(std::vector<V>(3), 2, 1), std::invalid_argument);
}

TEST_F(RecordsetTest, AChunkReadInPlaceIsWrittenLikeACopyAndAValueCanBeTaken) {
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.Open(u"Select Picture From QC_ArtQcDetail Where ID = 1", cn, adOpenDynamic, adLockOptimistic);
  // Kept in a variable that outlives the Update, because the row may read these bytes where they
  // are instead of copying them.
  const com::Variant picture = Bytes({7, 8, 9});
  rs.Fields(u"Picture").AppendChunkInPlace(picture.raw());
  EXPECT_EQ(rs.Fields(u"Picture").Value().ToBytes(), (std::vector<std::uint8_t>{7, 8, 9}));
  // A later chunk appends, into bytes of the row's own.
  rs.Fields(u"Picture").AppendChunkInPlace(Bytes({10}).raw());
  rs.Update();
  rs.Close();
  EXPECT_EQ(BlobOf("SELECT Picture FROM QC_ArtQcDetail WHERE ID = 1"),
            (std::vector<std::uint8_t>{7, 8, 9, 10}));
  // The byte 10 was added to the row's value alone. The caller's picture still has its three
  // bytes.
  EXPECT_EQ(picture.ToBytes(), (std::vector<std::uint8_t>{7, 8, 9}));
  // Other values go as AppendChunk takes them; a read-only row refuses either way.
  Recordset text = Recordset::Create();
  text.Open(u"Select SortName From QC_ArtQcDetail Where ID = 1", cn, adOpenDynamic,
            adLockOptimistic);
  text.Fields(u"SortName").AppendChunkInPlace(com::Variant::Text(u"ab").raw());
  text.Fields(u"SortName").AppendChunkInPlace(com::Variant::Text(u"c").raw());
  // The first chunk replaced the stored text, the second was added to it: ab and c give abc, not
  // firstabc.
  EXPECT_EQ(text.Fields(u"SortName").Value().ToText(), u"abc");
  text.Close();

  Recordset read = cn.Execute(u"Select Picture, SortName From QC_ArtQcDetail Where ID = 1");
  EXPECT_EQ(ErrorOf([&] { read.Fields(u"Picture").AppendChunkInPlace(picture.raw()); }).number(),
            adErrFeatureNotAvailable);
  // Moves the value out of a read-only row. What stays behind is Empty, which differs from a
  // stored Null, and the other columns of the row are not touched.
  EXPECT_EQ(read.Fields(u"Picture").TakeValue().ToBytes(),
            (std::vector<std::uint8_t>{7, 8, 9, 10}));
  EXPECT_TRUE(read.Fields(u"Picture").Value().IsEmpty());
  EXPECT_EQ(read.Fields(u"SortName").Value().ToText(), u"first");
  // An updatable row keeps its value.
  Recordset kept = Recordset::Create();
  kept.Open(u"Select Picture From QC_ArtQcDetail Where ID = 1", cn, adOpenDynamic,
            adLockOptimistic);
  // This row can still be written back, so taking its value must leave it in place: 4 bytes now
  // and 4 bytes again on the next line.
  EXPECT_EQ(kept.Fields(u"Picture").TakeValue().ToBytes().size(), 4u);
  EXPECT_EQ(kept.Fields(u"Picture").Value().ToBytes().size(), 4u);
}

TEST_F(RecordsetTest, FabricatedOpenNeedsFields) {
  Recordset rs = Recordset::Create();
  // Without an appended field there are no columns a row could have, so the open is refused.
  EXPECT_EQ(ErrorOf([&] { rs.OpenFabricated(); }).number(), adErrInvalidArgument);
  Recordset snapshot = Recordset::Create();
  Connection cn = OpenConnection();
  snapshot.SetCursorLocation(adUseClient);
  snapshot.Open(u"Select SortID From QC_ArtQcDetail", cn);
  // An open client-side recordset is not enough for AddNew: this one holds the result of a query
  // and was not fabricated.
  EXPECT_EQ(ErrorOf([&] { snapshot.AddNew(); }).number(), adErrFeatureNotAvailable);
}

TEST_F(RecordsetTest, UpdatableRowAppendChunkWritesOnlyItsOwnRow) {
  // The table as it was before the writes. A blob appears here by its length alone, so the new
  // bytes of ID 1 are checked separately with BlobOf.
  const std::vector<std::string> before = Rows("SELECT * FROM QC_ArtQcDetail ORDER BY ID");
  Connection cn = OpenConnection();
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  // The two parameters, 5 and 1, pick out ID 1. The ID itself is not in the select list, so the
  // recordset must find out by other means which row to write.
  cmd.SetCommandText(u"Select Picture From QC_ArtQcDetail Where ArtID = ? And SortID = ?");
  cmd.AddParameter(u"ArtID", adInteger, 4, com::Variant::I4(5));
  cmd.AddParameter(u"SortID", adVarWChar, 4, com::Variant::Text(u"1"));
  Recordset rs = Recordset::Create();
  rs.Open(cmd, adOpenDynamic, adLockOptimistic);
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.FieldCount(), 1);  // the row identity stays hidden
  // The first chunk replaces the stored picture, later chunks append.
  rs.Fields(u"Picture").AppendChunk(Bytes({1, 2, 3}));
  rs.Fields(u"Picture").AppendChunk(Bytes({4}));
  rs.Update();
  rs.Close();

  EXPECT_EQ(BlobOf("SELECT Picture FROM QC_ArtQcDetail WHERE ID = 1"),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  std::vector<std::string> after = Rows("SELECT * FROM QC_ArtQcDetail ORDER BY ID");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], "1|5|1|first|<blob 4>");
  // Index 0 is ID 1, the row that was written. From index 1 on each row must read exactly as
  // before.
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]);

  // A text source, and a value set with Value: written back by Update, to that row only.
  Recordset byText = Recordset::Create();
  // Qc_ArtQcDetail is spelled differently from the table in the schema; SQLite ignores case in
  // table names, and the update must do so too.
  byText.Open(u"Select SortName, Picture From Qc_ArtQcDetail Where ID = 2", cn, adOpenDynamic,
              adLockOptimistic);
  byText.Fields(u"SortName").SetValue(com::Variant::Text(u"renamed"));
  byText.Fields(u"Picture").AppendChunk(Bytes({9}));
  byText.Update();
  // Changes not followed by Update are dropped with the recordset.
  byText.Fields(u"SortName").SetValue(com::Variant::Text(u"dropped"));
  byText.Close();
  // The picture was Null and now has the one byte 9. SortName is the value Update wrote, not the
  // one set after it.
  EXPECT_EQ(Rows("SELECT SortName, length(Picture) FROM QC_ArtQcDetail WHERE ID = 2"),
            std::vector<std::string>{"renamed|1"});
  // before is ordered by ID, so IDs 3 and 4 stand at its indexes 2 and 3.
  EXPECT_EQ(Rows("SELECT * FROM QC_ArtQcDetail WHERE ID IN (3, 4) ORDER BY ID"),
            (std::vector<std::string>{before[2], before[3]}));
}

TEST_F(RecordsetTest, UpdatableRowNeedsACurrentRecord) {
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.Open(u"Select Picture From QC_ArtQcDetail Where ArtID = 99", cn, adOpenDynamic,
          adLockOptimistic);
  // Opening for update succeeds even when no row matches. The error comes with the first attempt
  // to write.
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"Picture").AppendChunk(Bytes({1})); }).number(),
            adErrNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }).number(), adErrNoCurrentRecord);
}

TEST_F(RecordsetTest, UpdatableRowThatVanishedIsNotReportedAsWritten) {
  Connection cn = OpenConnection();
  Recordset rs = Recordset::Create();
  rs.Open(u"Select Picture From QC_ArtQcDetail Where ID = 2", cn, adOpenDynamic, adLockOptimistic);
  // Removes the row after the recordset has read it. The write then matches no row, which SQLite
  // itself counts as success, so Update has to look at how many rows it changed.
  Sql("DELETE FROM QC_ArtQcDetail WHERE ID = 2");
  rs.Fields(u"Picture").AppendChunk(Bytes({1}));
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }).number(), com::hr(0x80040E38));
  // The bytes must not have landed in another row, nor may a new row have been inserted in place
  // of the deleted one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM QC_ArtQcDetail WHERE Picture = x'01'"), "0");
}

TEST_F(RecordsetTest, StatementsThatCannotGiveAnUpdatableRowFailAtOpen) {
  Connection cn = OpenConnection();
  // In the first five, a row of the result does not stand for exactly one stored row, so there
  // would be nothing definite to write back to. The last one names a table that does not exist.
  const std::vector<std::u16string> statements = {
      u"Select a.Picture From QC_ArtQcDetail a Inner Join Kinds k On k.ID = a.ID",
      u"Select Distinct Picture From QC_ArtQcDetail",
      u"Select ArtID, count(*) From QC_ArtQcDetail Group By ArtID",
      u"Select 1",
      u"Select Picture From QC_ArtQcDetail, Kinds",
      u"Select Picture From NoSuchTable",
  };
  for (const std::u16string& sql : statements) {
    SCOPED_TRACE(Utf8(sql));
    Recordset rs = Recordset::Create();
    com::Error e = ErrorOf([&] { rs.Open(sql, cn, adOpenDynamic, adLockOptimistic); });
    EXPECT_EQ(e.number(), com::E_FAIL);
    // A failed Open leaves nothing half open.
    EXPECT_EQ(rs.State(), adStateClosed);
  }
  // Expression columns of a single-table row read fine but cannot be written.
  Recordset rs = Recordset::Create();
  rs.Open(u"Select SortID || 'x' As Tag, Picture From QC_ArtQcDetail Where ID = 1", cn,
          adOpenDynamic, adLockOptimistic);
  EXPECT_EQ(rs.Fields(u"Tag").Value().ToText(), u"1x");
  // Tag is computed from SortID and has no column of its own that a new value could go to.
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"Tag").SetValue(com::Variant::Text(u"y")); }).number(),
            adErrFeatureNotAvailable);
}

}  // namespace
}  // namespace ado::test
