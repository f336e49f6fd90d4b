// The pieces under the protocol: error kinds to NFS statuses, record
// marking, and how the dispatcher answers calls it cannot serve (wrong
// program, version, procedure, credentials or arguments), how CREATE treats
// a taken name, and which calls a connection may answer without a worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "nfs3/dispatcher.h"
#include "nfs3/rpc.h"
#include "nfs3/status.h"
#include "nfs3/testing/call_records.h"
#include "nfs3/testing/mem_fs.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {
namespace {

using base::Error;
using base::ErrorKind;

TEST(NfsStatusTest, KindsMapByMeaning) {
  struct Case {
    Error err;
    NfsStatus want;
  } cases[] = {
      {Error("x", ErrorKind::kNotFound), NfsStatus::kNoEnt},
      {Error("x", ErrorKind::kNotDir), NfsStatus::kNotDir},
      {Error("x", ErrorKind::kIsDir), NfsStatus::kIsDir},
      {Error("x", ErrorKind::kNotEmpty), NfsStatus::kNotEmpty},
      {Error("x", ErrorKind::kPermission), NfsStatus::kAccess},
      {Error("x", ErrorKind::kStale), NfsStatus::kStale},
      {Error("x", ErrorKind::kBadHandle), NfsStatus::kBadHandle},
      {Error("x", ErrorKind::kNotSupported), NfsStatus::kNotSupported},
      {Error("x", ErrorKind::kExists), NfsStatus::kExist},
      {Error("x", ErrorKind::kNoSpace), NfsStatus::kNoSpace},
      {Error("x", ErrorKind::kInvalid), NfsStatus::kInvalid},
      {Error("x", ErrorKind::kNameTooLong), NfsStatus::kNameTooLong},
      {Error("x", ErrorKind::kOther), NfsStatus::kIO},
      {Error("x", ErrorKind::kTimeout), NfsStatus::kIO},
      {Error("x", ErrorKind::kUnavailable), NfsStatus::kIO},
      // The kind decides, not the number: 66 is "directory not empty" on
      // another platform but a different errno here.
      {Error("x", ErrorKind::kNotEmpty, 66), NfsStatus::kNotEmpty},
      {Error::FromErrno("write", EROFS), NfsStatus::kReadOnlyFs},
      {Error::FromErrno("write", EDQUOT), NfsStatus::kDQuot},
      {Error::FromErrno("write", EIO), NfsStatus::kIO},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(StatusFromError(k.err), k.want) << k.err.message() << " errno " << k.err.err_no();
  }
}

using testing::AuthSysCred;
using testing::CallRecord;
using testing::Word;
using testing::Xdr;

// Three frames go out in one write: a 3-byte fragment without the top bit, a 2-byte fragment with
// the top bit set (the last of its record), then a header claiming 100 bytes. The top bit marks
// the last fragment and the low 31 bits give the length.
TEST(RpcRecordTest, FragmentsAreJoinedAndOversizedRecordsRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string wire = Xdr().U32(3);  // first fragment, 3 bytes
  wire += "abc";
  wire += Xdr().U32(0x80000002);  // last fragment, 2 bytes
  wire += "de";
  // Only the header is written, never its 100-byte body, so the reader must refuse it on the
  // length alone, against the limit of 64 given below.
  wire += Xdr().U32(0x80000000 | 100);  // too large for a limit of 64
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

  rpc::RecordReader reader(sv[0], 64);
  // The buffer starts out holding "old", so the check below also shows that Next replaces what the
  // buffer held rather than appending to it.
  std::vector<char> record = {'o', 'l', 'd'};
  auto rec = reader.Next(record);
  // Next answers on two levels: the outer value is false on an error, and the inner bool is false
  // on an end of stream with no record. A record needs both to be true.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(std::string(record.begin(), record.end()), "abcde");
  auto big = reader.Next(record);
  // An oversized header is an error (outer false), not an end of stream.
  EXPECT_FALSE(big);
  ::close(sv[1]);
  // Once the write end is closed, nothing follows the refused header, so Next succeeds with no
  // record.
  auto eof = reader.Next(record);
  ASSERT_TRUE(eof);
  EXPECT_FALSE(*eof) << "a clean end between records";
  ::close(sv[0]);
}

// Records are cut out of whatever each read brings: many in one segment,
// one larger than the reader's buffer, one trickling in a byte at a time,
// and a stream that ends inside a record.
TEST(RpcRecordTest, RecordsComeWholeHoweverTheStreamIsCut) {
  // Frames a body as one last fragment, so "slow" goes out as the word 0x80000004 followed by its
  // four bytes.
  auto record = [](const std::string& body) { return std::string(Xdr().U32(0x80000000u | body.size())) + body; };
  std::vector<std::string> bodies;
  // Bodies grow by 7 bytes each, so "call 49" carries 343 'x' after it and the records land at
  // varied offsets within each read.
  for (int i = 0; i < 50; ++i) bodies.push_back("call " + std::to_string(i) + std::string(i * 7, 'x'));
  // 300 << 10 is 307200 bytes.
  bodies.push_back(std::string(300 << 10, 'w'));  // a large WRITE
  bodies.push_back("after the large one");
  std::string wire;
  for (const auto& b : bodies) wire += record(b);
  const std::string trickled = "slow";
  const std::string tail = std::string(Xdr().U32(0x80000000u | 10)) + "cut";  // ends 7 bytes short

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Writing on its own thread lets a write that fills the socket block until the reader below
  // drains it, and the reader sees the stream in whatever pieces the socket delivers.
  std::thread writer([&] {
    size_t done = 0;
    while (done < wire.size()) {
      ssize_t w = ::write(sv[1], wire.data() + done, wire.size() - done);
      // On a failed write the writer stops, and the reader's assertions then fail rather than hang
      // for long.
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
    // One byte per write, with a pause between, so this record reaches the reader over many short
    // reads.
    for (char ch : record(trickled)) {
      (void)::write(sv[1], &ch, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)::write(sv[1], tail.data(), tail.size());
    ::close(sv[1]);
  });
  // The limit must admit the 300 KiB body, or that record would be refused like the oversized one
  // above.
  rpc::RecordReader reader(sv[0], kMaxRecord);
  std::vector<char> got;
  for (const auto& b : bodies) {
    auto rec = reader.Next(got);
    ASSERT_TRUE(rec && *rec) << b.substr(0, 20);
    ASSERT_EQ(std::string(got.begin(), got.end()), b);
  }
  auto slow = reader.Next(got);
  ASSERT_TRUE(slow && *slow);
  EXPECT_EQ(std::string(got.begin(), got.end()), trickled);
  // The tail's header promises 10 bytes but the stream closes after 3, so the outer result is
  // false.
  EXPECT_FALSE(reader.Next(got)) << "a record cut short is an error, not a record";
  // Joined only after every read, because the reader needs the writer's final close to see the
  // cut.
  writer.join();
  ::close(sv[0]);
}

// Each want lists the RPC reply words that follow the record mark and xid: reply type 1, then
// reply_stat (0 accepted, 1 denied). Accepted replies carry an empty verifier (0, 0) and then
// accept_stat: 0 success, 1 PROG_UNAVAIL, 2 PROG_MISMATCH (followed by the lowest and highest
// version served, here 3 and 3), 3 PROC_UNAVAIL, 4 GARBAGE_ARGS. Denied replies give 0
// RPC_MISMATCH with the version range 2..2, or 1 AUTH_ERROR with auth_stat 5 (AUTH_TOOWEAK) for
// flavor 6.
TEST(RpcDispatcherTest, CallsItCannotServeGetTheRightRefusal) {
  Dispatcher d(testing::MemFS::New(), DispatcherOptions{});
  std::string peer = "127.0.0.1:1000";
  std::string bad_args = "\0\0\0";  // not even a handle length
  struct Case {
    const char* name;
    std::vector<char> call;
    std::vector<uint32_t> want;  // reply words after the record mark and xid
  } cases[] = {
      {"NFS NULL with AUTH_NONE", CallRecord(1, 100003, 3, 0), {1, 0, 0, 0, 0}},
      {"NFS NULL with AUTH_SYS", CallRecord(2, 100003, 3, 0, 1, AuthSysCred(501)), {1, 0, 0, 0, 0}},
      {"MOUNT NULL", CallRecord(3, 100005, 3, 0), {1, 0, 0, 0, 0}},
      {"NFS version 2", CallRecord(4, 100003, 2, 0), {1, 0, 0, 0, 2, 3, 3}},
      {"MOUNT version 1", CallRecord(5, 100005, 1, 0), {1, 0, 0, 0, 2, 3, 3}},
      {"unknown program", CallRecord(6, 100099, 1, 0), {1, 0, 0, 0, 1}},
      {"procedure 22", CallRecord(7, 100003, 3, 22), {1, 0, 0, 0, 3}},
      {"MOUNT procedure 6", CallRecord(8, 100005, 3, 6), {1, 0, 0, 0, 3}},
      {"truncated GETATTR arguments", CallRecord(9, 100003, 3, 1, 0, {}, bad_args), {1, 0, 0, 0, 4}},
      {"RPC version 3", CallRecord(10, 100003, 3, 0, 0, {}, {}, 3), {1, 1, 0, 2, 2}},
      {"GSS credentials", CallRecord(11, 100003, 3, 0, 6), {1, 1, 1, 5}},
  };
  for (auto& k : cases) {
    auto reply = d.Dispatch(k.call, peer);
    // Each reply starts with a 4-byte record mark and a 4-byte xid; a PROG_MISMATCH reply of 7
    // words is therefore 8 + 28 = 36 bytes.
    ASSERT_EQ(reply.size(), 8 + 4 * k.want.size()) << k.name;
    // The mark counts every byte except itself, with the last-fragment bit set: a 36-byte reply
    // carries 0x80000020.
    EXPECT_EQ(Word(reply, 0), 0x80000000u | static_cast<uint32_t>(reply.size() - 4)) << k.name;
    // Calls reach Dispatch without a record mark, so their xid is word 0, while in the reply it is
    // word 1, after the mark.
    EXPECT_EQ(Word(reply, 1), Word(k.call, 0)) << k.name << ": xid";
    for (size_t i = 0; i < k.want.size(); ++i) {
      EXPECT_EQ(Word(reply, 2 + i), k.want[i]) << k.name << " word " << i;
    }
  }

  // A reply sent to us, or a record too short to hold a header, is dropped.
  auto not_call = CallRecord(12, 100003, 3, 0, 0, {}, {}, 2, 1);
  // An empty result means no reply is sent at all.
  EXPECT_TRUE(d.Dispatch(not_call, peer).empty());
  // Four bytes hold only an xid, short of the message type and the rest of the header.
  std::vector<char> stub = {0, 0, 0, 1};
  EXPECT_TRUE(d.Dispatch(stub, peer).empty());
  // Credentials claiming more bytes than the record holds.
  auto lying = CallRecord(13, 100003, 3, 0, 1, AuthSysCred(1));
  // Byte 31 is the low byte of word 7, which in a call without a record mark is the credential's
  // length (after xid, type, RPC version, program, version, procedure and flavor).
  lying[7 * 4 + 3] = static_cast<char>(200);
  auto reply = d.Dispatch(lying, peer);
  // A mark, an xid and four words: reply, MSG_DENIED, AUTH_ERROR, AUTH_BADCRED. Word 4 is the
  // AUTH_ERROR reject status, and word 5 the auth_stat.
  ASSERT_EQ(reply.size(), 8u + 16u);
  EXPECT_EQ(Word(reply, 3), 1u) << "MSG_DENIED";
  EXPECT_EQ(Word(reply, 5), 1u) << "AUTH_BADCRED";
}

// The encoded arguments of a procedure, as a client sends them.
template <class T, uint32_t (*F)(ZDR*, T*)>
std::string Args(T& v) {
  std::vector<char> out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE((Encode<T, F>(out, v)));
  return std::string(out.begin(), out.end());
}

// The handle's bytes are pointed to, not copied, which is enough because they are encoded before
// this returns. memcpy reads sizeof verf bytes from verf, so any verifier passed must hold at
// least that many, as "verifier" and "client-1" do.
std::string CreateArgs(Handle& dir, const char* name, createmode3 how, bool with_size = false,
                       uint64_t size = 0, const char* verf = "verifier") {
  CREATE3args a{};
  a.where.dir.data.data_len = static_cast<u_int>(dir.size());
  a.where.dir.data.data_val = reinterpret_cast<char*>(dir.data());
  a.where.name = const_cast<char*>(name);
  a.how.mode = how;
  // EXCLUSIVE carries a verifier in the union; the other modes carry attributes, of which only the
  // size is set here.
  if (how == EXCLUSIVE) {
    std::memcpy(a.how.createhow3_u.verf, verf, sizeof a.how.createhow3_u.verf);
  } else {
    a.how.createhow3_u.obj_attributes.size.set_it = with_size;
    a.how.createhow3_u.obj_attributes.size.set_size3_u.size = size;
  }
  return Args<CREATE3args, zdr_CREATE3args>(a);
}

// Always asks for mode 0600 and server time; with_size turns on a size change whose value stays 0.
std::string SetattrArgs(Handle& obj, bool with_size) {
  SETATTR3args a{};
  a.object.data.data_len = static_cast<u_int>(obj.size());
  a.object.data.data_val = reinterpret_cast<char*>(obj.data());
  a.new_attributes.mode.set_it = 1;
  a.new_attributes.mode.set_mode3_u.mode = 0600;
  a.new_attributes.mtime.set_it = SET_TO_SERVER_TIME;
  a.new_attributes.size.set_it = with_size;
  return Args<SETATTR3args, zdr_SETATTR3args>(a);
}

// Offset stays 0; only the count matters to the cases below.
std::string ReadArgs(Handle& file, uint32_t count) {
  READ3args a{};
  a.file.data.data_len = static_cast<u_int>(file.size());
  a.file.data.data_val = reinterpret_cast<char*>(file.data());
  a.count = count;
  return Args<READ3args, zdr_READ3args>(a);
}

// Takes data by non-const reference because data_val is a char pointer into it.
std::string WriteArgs(Handle& file, std::string& data) {
  WRITE3args a{};
  a.file.data.data_len = static_cast<u_int>(file.size());
  a.file.data.data_val = reinterpret_cast<char*>(file.data());
  a.count = static_cast<count3>(data.size());
  a.stable = FILE_SYNC;
  a.data.data_len = static_cast<u_int>(data.size());
  a.data.data_val = data.data();
  return Args<WRITE3args, zdr_WRITE3args>(a);
}

// The NFS status of a reply: the word after the record mark and the
// accepted-reply header.
uint32_t NfsStatusOf(const std::vector<char>& reply) { return reply.size() >= 32 ? Word(reply, 7) : ~0u; }

// Before each case /dir/f is reset to "hello", so contents show whether CREATE kept the file, cut
// it to the given size, or left it alone.
TEST(RpcDispatcherTest, CreateModesOnNewAndTakenNames) {
  auto fs = testing::MemFS::New();
  Dispatcher d(fs, DispatcherOptions{});
  ASSERT_TRUE(fs->MkdirAll("/dir", 0755));
  ASSERT_TRUE(fs->MkdirAll("/dir/sub", 0755));
  Handle dir = fs->ToHandle(*fs, {"dir"});
  std::string peer = "127.0.0.1:1000";
  // The static counter gives every call a fresh xid, starting at 101.
  auto create = [&](std::string args) {
    static uint32_t xid = 100;
    auto call = CallRecord(++xid, 100003, 3, NFS3_CREATE, 0, {}, std::move(args));
    return d.Dispatch(call, peer);
  };
  struct Case {
    const char* what;
    std::string args;
    uint32_t want;
    const char* contents;  // of /dir/f afterwards; null: not looked at
  } cases[] = {
      {"guarded, taken", CreateArgs(dir, "f", GUARDED), NFS3ERR_EXIST, "hello"},
      {"exclusive, taken by another create", CreateArgs(dir, "f", EXCLUSIVE), NFS3ERR_EXIST, "hello"},
      {"unchecked, taken, no size", CreateArgs(dir, "f", UNCHECKED), NFS3_OK, "hello"},
      {"unchecked, taken, size 2", CreateArgs(dir, "f", UNCHECKED, true, 2), NFS3_OK, "he"},
      {"unchecked, a folder's name", CreateArgs(dir, "sub", UNCHECKED), NFS3ERR_EXIST, nullptr},
      {"guarded, new, size 3", CreateArgs(dir, "g", GUARDED, true, 3), NFS3_OK, nullptr},
      {"bad name", CreateArgs(dir, "..", GUARDED), NFS3ERR_INVAL, nullptr},
  };
  for (auto& k : cases) {
    // Runs before each case, so no case sees what an earlier one left behind.
    ASSERT_TRUE(fs->Put("/dir/f", "hello"));
    auto reply = create(k.args);
    EXPECT_EQ(NfsStatusOf(reply), k.want) << k.what;
    // value_or turns a missing file into "?", a failed comparison instead of an exception.
    if (k.contents) { EXPECT_EQ(fs->Contents("/dir/f").value_or("?"), k.contents) << k.what; }
  }
  // Left by the "guarded, new, size 3" case.
  EXPECT_EQ(fs->Lstat("/dir/g")->size, 3);

  // An exclusive create answers its own retransmission, not another's.
  EXPECT_EQ(NfsStatusOf(create(CreateArgs(dir, "x", EXCLUSIVE, false, 0, "client-1"))), NFS3_OK);
  EXPECT_EQ(NfsStatusOf(create(CreateArgs(dir, "x", EXCLUSIVE, false, 0, "client-1"))), NFS3_OK);
  EXPECT_EQ(NfsStatusOf(create(CreateArgs(dir, "x", EXCLUSIVE, false, 0, "client-2"))), NFS3ERR_EXIST);

  // A new file's reply carries its handle and attributes.
  auto reply = create(CreateArgs(dir, "h", UNCHECKED));
  ASSERT_EQ(NfsStatusOf(reply), NFS3_OK);
  // Skips 28 bytes (the record mark, xid, reply type, reply_stat, the two verifier words and
  // accept_stat), so the body starts at the NFS status that NfsStatusOf reads as word 7.
  std::vector<char> body(reply.begin() + 28, reply.end());
  // Our own reply, so the library's decoder may read it.
  CREATE3res res{};
  ZDR z;
  zdrmem_create(&z, body.data(), static_cast<uint32_t>(body.size()), ZDR_DECODE);
  ASSERT_TRUE(zdr_CREATE3res(&z, &res));
  const auto& ok = res.CREATE3res_u.resok;
  ASSERT_TRUE(ok.obj.handle_follows);
  Handle h(ok.obj.post_op_fh3_u.handle.data.data_val,
           ok.obj.post_op_fh3_u.handle.data.data_val + ok.obj.post_op_fh3_u.handle.data.data_len);
  // The returned handle must equal the one the fake builds for /dir/h.
  EXPECT_EQ(h, fs->ToHandle(*fs, {"dir", "h"}));
  ASSERT_TRUE(ok.obj_attributes.attributes_follow);
  EXPECT_EQ(ok.obj_attributes.post_op_attr_u.attributes.fileid, fs->Lstat("/dir/h")->fileid);
  EXPECT_TRUE(ok.dir_wcc.after.attributes_follow);
  zdr_destroy(&z);
}

// From the cases: GETATTR, LOOKUP, READDIRPLUS, RENAME, REMOVE and MOUNT answer at once even
// without arguments. READ, WRITE, SETATTR and CREATE answer at once only when their arguments
// decode and stay small or leave sizes alone. COMMIT, RMDIR and anything that is not a call do
// not.
TEST(RpcDispatcherTest, OnlyCallsThatCannotWaitOnContentsAnswerAtOnce) {
  auto fs = testing::MemFS::New();
  Dispatcher d(fs, DispatcherOptions{});
  Handle root = fs->ToHandle(*fs, {});
  // 65536 bytes is the largest WRITE answered at once; the other is one byte over. The READ cases
  // use the same boundary for their count.
  std::string small(64 * 1024, 'x'), large(64 * 1024 + 1, 'x');
  struct Case {
    const char* what;
    std::vector<char> call;
    bool want;
  } cases[] = {
      {"GETATTR", CallRecord(1, 100003, 3, NFS3_GETATTR), true},
      {"LOOKUP", CallRecord(1, 100003, 3, NFS3_LOOKUP), true},
      {"READDIRPLUS", CallRecord(1, 100003, 3, NFS3_READDIRPLUS), true},
      {"RENAME", CallRecord(1, 100003, 3, NFS3_RENAME), true},
      {"MOUNT", CallRecord(1, 100005, 3, 1), true},
      {"READ of 64 KiB", CallRecord(1, 100003, 3, NFS3_READ, 0, {}, ReadArgs(root, 64 * 1024)), true},
      {"READ of 64 KiB and a byte", CallRecord(1, 100003, 3, NFS3_READ, 0, {}, ReadArgs(root, 64 * 1024 + 1)), false},
      {"READ, garbage", CallRecord(1, 100003, 3, NFS3_READ), false},
      {"WRITE of 64 KiB", CallRecord(1, 100003, 3, NFS3_WRITE, 0, {}, WriteArgs(root, small)), true},
      {"WRITE of 64 KiB and a byte", CallRecord(1, 100003, 3, NFS3_WRITE, 0, {}, WriteArgs(root, large)), false},
      {"COMMIT", CallRecord(1, 100003, 3, NFS3_COMMIT), false},
      {"SETATTR of mode and time", CallRecord(1, 100003, 3, NFS3_SETATTR, 0, {}, SetattrArgs(root, false)), true},
      {"SETATTR of a size", CallRecord(1, 100003, 3, NFS3_SETATTR, 0, {}, SetattrArgs(root, true)), false},
      {"SETATTR, garbage", CallRecord(1, 100003, 3, NFS3_SETATTR), false},
      {"REMOVE", CallRecord(1, 100003, 3, NFS3_REMOVE), true},
      {"RMDIR", CallRecord(1, 100003, 3, NFS3_RMDIR), false},
      {"CREATE, guarded", CallRecord(1, 100003, 3, NFS3_CREATE, 0, {}, CreateArgs(root, "f", GUARDED, true, 9)), true},
      {"CREATE, unchecked", CallRecord(1, 100003, 3, NFS3_CREATE, 0, {}, CreateArgs(root, "f", UNCHECKED)), true},
      {"CREATE, unchecked with a size", CallRecord(1, 100003, 3, NFS3_CREATE, 0, {}, CreateArgs(root, "f", UNCHECKED, true, 0)), false},
      {"CREATE, garbage", CallRecord(1, 100003, 3, NFS3_CREATE, 0, {}, std::string("\0\0\0", 3)), false},
      {"a reply, not a call", CallRecord(1, 100003, 3, NFS3_GETATTR, 0, {}, {}, 2, 1), false},
  };
  // AnswersAtOnce sees only the call record, so every case can reuse xid 1.
  for (auto& k : cases) EXPECT_EQ(d.AnswersAtOnce(k.call), k.want) << k.what;
}

}  // namespace
}  // namespace halvora::nfs3
