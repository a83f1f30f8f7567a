// The HTTP server's answers on loopback: status answers and the end of an
// answer, pipelined requests, answers given later from another thread,
// pages and packets, chunked request bodies and HEAD, with curl and raw
// sockets as clients.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FrameBuilder.h"
#include "HTTPSessionS.h"
#include "HTTPWire.h"
#include "LoopbackServer.h"
#include "PythonWebsockets.h"
#include "TempDir.h"
#include "TestNet.h"
#include "TestServer.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Requests and status answers ----

TEST_F(ServerTest, CurlReusesTheConnectionAndIdsGrow) {
  SKIP_WITHOUT_PROGRAM("curl");
  // The answer's text carries the session's id and the URI, such as "7 /a", so the test can tell
  // from curl's output which session served which request.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    std::string text = std::to_string(s->GetID()) + " " + s->GetCommandRecv()->GetURI() + "\n";
    s->GetCommandSend()->GetContent().AppendSTR(text.c_str());
    return s->HTTPDone(200);
  };
  ChildProcess curl;
  // Both URLs go to one curl process, which may then use one connection for them. The -v log is
  // needed for the line about reuse that is looked for below.
  ASSERT_TRUE(curl.Start({"curl", "-sv", Url("/a"), Url("/b")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  const std::string& out = curl.Output();
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // The line break in the pattern picks the body's line: in the -v log the path is followed by "
  // HTTP/1.1", so the request line there does not match.
  size_t a = out.find(" /a\n"), b = out.find(" /b\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Takes the number at the start of the line that holds the match. For "7 /a" stoi stops at the
  // space and gives 7; with no line break before the match, npos + 1 wraps to 0, the start of the
  // output.
  int idA = std::stoi(out.substr(out.rfind('\n', a) + 1));
  int idB = std::stoi(out.substr(out.rfind('\n', b) + 1));
  EXPECT_EQ(idA, idB);

  ChildProcess again;
  ASSERT_TRUE(again.Start({"curl", "-s", Url("/c")}));
  ASSERT_EQ(again.Wait(20000), 0);
  // A second curl process has to open its own connection, so its session's id is one higher.
  // Without -v the output is the body alone and can be compared whole.
  EXPECT_EQ(again.Output(), std::to_string(idA + 1) + " /c\n");
}

TEST_F(ServerTest, EndOfAnswerKeepsOrClosesByStatus) {
  // keepAlive is what the request asks for, connection the header the answer must carry, and stays
  // whether the same socket serves another request. The rows with 404 and 302 close although the
  // client asked to keep the connection, while 301 and 200 keep it.
  struct Row {
    bool keepAlive;
    int status;
    const char* connection;
    bool stays;
  } rows[] = {
      // A closing answer ends the sending side after its last byte, so the
      // client sees the end at once whatever the status.
      {true, 404, "close", false}, {false, 200, "close", false},    {true, 301, "keep-alive", true},
      {true, 302, "close", false}, {true, 200, "keep-alive", true}, {false, 500, "close", false},
  };
  std::atomic<int> status{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) { return s->HTTPDone(status.load()); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    status = row.status;
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", row.keepAlive)));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the head. The other tests use the same form.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << r.head;
    EXPECT_NE(r.head.find(std::string("\r\nConnection: ") + row.connection + "\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"), std::string::npos);
    // The header alone does not prove that the connection lives on: a kept one has to answer a
    // second request, with 200 whatever the row's status, and a closing one has to reach its end.
    if (row.stays) {
      status = 200;
      ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/again", true)));
      EXPECT_TRUE(ReadResponse(fd.Get()).complete);
    } else {
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    }
  }
}

TEST_F(ServerTest, KeptIdleSessionGivesBackItsMessagesBuffers) {
  // Woken by the manager, or left alone: either way a pass after the
  // answer's gives the buffers back, long before the connection's idle
  // span ends.
  for (bool wake : {true, false}) {
    SCOPED_TRACE(wake ? "woken" : "by itself");
    // Declared inside the loop, so each run starts with no session and its own connection.
    std::atomic<IHTTPSessionS*> session{nullptr};
    std::atomic<unsigned long long> answered{0};  // passes ended before the answer's
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      // Keep is called for the first request only; "/next" comes to the same handler and finds the
      // pointer already set.
      if (!session.load()) Keep(s);
      session = static_cast<IHTTPSessionS*>(s);
      answered = session.load()->GetPollCount();
      s->GetCommandSend()->GetContent().AppendSTR("kept");
      return s->HTTPDone(200);
    };
    // Long fields: their texts are kept by the reset for the next request,
    // and given back once the connection waits idle.
    const std::string agent(600, 'a');
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(
        fd.Get(),
        "GET /" + std::string(300, 'u') + " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + agent + "\r\n\r\n"));
    ASSERT_TRUE(ReadResponse(fd.Get()).complete);
    // The client can have the whole answer before the server has finished with the request.
    // HTTPS_RECV shows that the session has gone back to waiting for the next one.
    ASSERT_TRUE(WaitUntil([&] { return session.load() && session.load()->GetState() == HTTPS_RECV; }));
    if (wake) m_server.Manager()->Wake();
    // The count taken in the handler leaves out the pass then running. If it was 3, the answer's
    // own pass makes it 4, and only 5 shows that a later pass has ended, the one that gives the
    // buffers back. Waiting for 4 would check too early.
    ASSERT_TRUE(WaitUntil([&] { return session.load()->GetPollCount() > answered + 1; }));
    // The received message must hold no text room at all, while the answer's message may keep a
    // little, under 64. Both checks come before "/next" is sent, since a new request fills the
    // buffers again.
    EXPECT_EQ(session.load()->GetCommandRecv()->GetTextRoom(), 0u);
    EXPECT_LT(session.load()->GetCommandSend()->GetTextRoom(), 64u);
    // The connection is kept and answers the next request.
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/next", true)));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "kept");
  }
}

TEST_F(ServerTest, StatusBodyIsGzippedForCurl) {
  SKIP_WITHOUT_PROGRAM("curl");
  const std::string text = Pattern(20000);
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    s->GetCommandSend()->GetContent().AppendDAT(text.data(), text.size());
    return s->HTTPDone(200);
  };
  TempDir dir;
  ChildProcess curl;
  // With --compressed curl asks for a packed body and unpacks it before writing the file. The body
  // file must therefore equal the plain text, while the saved head still tells the packed length.
  ASSERT_TRUE(
      curl.Start({"curl", "-s", "--compressed", "-D", dir.File("head"), "-o", dir.File("body"), Url("/z")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  // The handler read the test's locals: its calls end before they go.
  EXPECT_TRUE(m_server.onRequest.Clear());
  std::string head, body;
  ASSERT_TRUE(ReadBytes(dir.File("head"), &head));
  ASSERT_TRUE(ReadBytes(dir.File("body"), &body));
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "Content-Length: ", so stoul starts at the first digit and stops at the
  // line's end. A length below 20000 shows that the packed size was sent, not the size of the
  // text.
  EXPECT_LT(std::stoul(head.substr(at + 16)), text.size());
  EXPECT_EQ(body, text);
}

TEST_F(ServerTest, StatusBodyWithoutAcceptEncodingOrContentIsNotCompressed) {
  const std::string text = Pattern(20000);
  // Switched by the test between the two requests while the handler reads it on the server's side,
  // hence atomic.
  std::atomic<bool> withBody{true};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (withBody) s->GetCommandSend()->GetContent().AppendDAT(text.data(), text.size());
    return s->HTTPDone(200);
  };
  // Without Accept-Encoding the body goes as it is; an empty body is not
  // marked as compressed.
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/plain", true)));
  Response plain = ReadResponse(fd.Get());
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos);
  withBody = false;
  // This request does accept gzip, so the empty body is the only reason left for the missing
  // Content-Encoding. The length of 0 must still be stated, or a client on a kept connection could
  // not tell where the answer ends.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/empty", true, "Accept-Encoding: gzip\r\n")));
  Response empty = ReadResponse(fd.Get());
  ASSERT_TRUE(empty.complete);
  EXPECT_EQ(empty.head.find("Content-Encoding"), std::string::npos) << empty.head;
  EXPECT_NE(empty.head.find("Content-Length: 0\r\n"), std::string::npos) << empty.head;
}

// Every answer names the server's own version; a request of a major
// version other than 1 (the HTTP/2 preface too) is answered 505 by the
// library and the connection closes, the host never called.
TEST_F(ServerTest, AnswersCarryHTTP11AndOtherMajorVersionsGet505) {
  struct Row {
    const char* note;
    std::string request;
    int status;
  };
  // Only the major version decides: 1.9 is served like 1.1, while 0.9, 2.0 and 9.9 are refused.
  // The POST row announces 100000 bytes and sends none, so its 505 has to come from the head
  // alone, without waiting for the body.
  const Row rows[] = {
      {"1.1", "GET /v HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"1.0", "GET /v HTTP/1.0\r\n\r\n", 200},
      {"1.9", "GET /v HTTP/1.9\r\nHost: t\r\n\r\n", 200},
      {"9.9", "GET /v HTTP/9.9\r\nHost: t\r\n\r\n", 505},
      {"2.0", "GET /v HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"0.9", "GET /v HTTP/0.9\r\n\r\n", 505},
      {"2.0 with a body", "POST /v HTTP/2.0\r\nContent-Length: 100000\r\n\r\n", 505},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
  };
  std::atomic<int> calls{0};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    ++calls;
    // Makes the served requests close as well, so that the wait for the peer's close below holds
    // for every row and not just for the 505 ones.
    s->GetCommandSend()->SetKeepAlive(false);
    return s->HTTPDone(200);
  };
  int served = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << r.head;
    if (row.status == 505) {
      EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    }
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
    if (row.status == 200) ++served;
  }
  // Clearing the handler first makes the count final before it is compared. With three rows
  // answered 200, calls must be 3; a higher number would mean that a refused request had reached
  // the host.
  ASSERT_TRUE(m_server.onRequest.Clear());
  EXPECT_EQ(calls.load(), served);
}

TEST_F(ServerTest, RequestWithoutProtocolGets400AndTheClose) {
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    // The parser lets no such request through; strip one to take the path.
    s->GetCommandSend()->GetContent().AppendSTR("stale");
    s->GetCommandRecv()->SetProtocol(nullptr);
    // Hands the changed request to the library's own OnHTTPRequest, which has to answer it. The
    // body is later expected to be empty, so the "stale" text put in before must not go out with
    // the 400.
    return static_cast<IHTTPSessionS*>(s)->OnHTTPRequest();
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete) << r.head;
  EXPECT_EQ(r.head.rfind("HTTP/1.1 400 ", 0), 0u) << r.head;
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

TEST_F(ServerTest, EmptyClosingAnswersEndForCurl) {
  SKIP_WITHOUT_PROGRAM("curl");
  // Answers without a body on a request that asked for the close: each says
  // its length, so curl is done at the last byte and not at its time-out.
  std::atomic<int> status{0};
  // The status is set by the test before each curl run. A 302 also gets a Location, the other
  // codes send nothing but the status.
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    if (status.load() == 302) s->GetCommandSend()->SetLocation("/elsewhere");
    return s->HTTPDone(status.load());
  };
  for (int code : {200, 302, 401, 404}) {
    SCOPED_TRACE(code);
    status = code;
    ChildProcess curl;
    // If the answer's end were unclear, curl would run into --max-time and exit with an error
    // instead of 0. The -i option puts the head into the output, where the length is looked for.
    ASSERT_TRUE(
        curl.Start({"curl", "-s", "-i", "--max-time", "2", "-H", "Connection: close", Url("/empty")}));
    ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
    EXPECT_NE(curl.Output().find("Content-Length: 0\r\n"), std::string::npos) << curl.Output();
  }
  // The sessions of all four runs must go away by themselves once their connections are closed.
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == 0; }));
}

TEST_F(ServerTest, AbsoluteFormTargetIsServedByItsPath) {
  // A plain string is enough here: the handler writes it before it answers, and the test reads it
  // only after the complete answer has come in.
  std::string uri;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    uri = s->GetCommandRecv()->GetURI();
    return s->HTTPDone(200);
  };
  ScopedFd fd(Connect());
  // The request line carries scheme, host and port, as a client sends it to a proxy. The handler
  // must see the path with its query and nothing before it.
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "GET http://127.0.0.1:" + std::to_string(m_port) +
                                                    "/api/stats?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200 ", 0), 0u) << r.head;
  EXPECT_EQ(uri, "/api/stats?x=1");
}

// ---- Pipelined requests ----

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  const std::string page = Pattern(8192);  // whole blocks: no empty final read
  ASSERT_TRUE(WriteBytes(dir.File("page"), page));
  FrameBuilder frames(25.0f, 1000, 3000);
  PacketPtr frame = frames.I();
  const std::string payload(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength());
  // Each URI takes another way to answer, so that every form is followed by another request
  // already waiting in the input. A form that lost or swallowed bytes after its own request would
  // break the answers behind it.
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    IZBNETHTTPCommand* recv = s->GetCommandRecv();
    std::string uri = recv->GetURI();
    if (uri == "/page") return s->HTTPDone(dir.File("page").c_str(), nullptr);
    if (uri == "/packet") return s->HTTPDone(frame.get(), "image/jpeg");
    std::string body = uri;
    if (uri == "/chunked") {
      char buffer[64];
      auto end = Clock::now() + std::chrono::seconds(5);
      // IsChunked turns false once the last chunk has been read, which ends the loop. The five
      // seconds keep a body that never ends from hanging the test.
      while (recv->IsChunked() && Clock::now() < end) {
        // size goes in as the room in the buffer and comes out as the number of bytes read, so it
        // has to be set again before each call.
        int size = sizeof(buffer);
        if (s->HTTPRecvData(buffer, size, 0) < 0) break;
        body.append(buffer, size);
      }
      // The state is set by hand only in this branch, where the handler has read the body itself;
      // the other requests arrive with their content complete.
      s->SetState(HTTPS_REQUEST);
    } else {
      body.append(recv->GetContent().GetData(), recv->GetContent().GetLength());
    }
    s->GetCommandSend()->GetContent().AppendDAT(body.data(), body.size());
    return s->HTTPDone(200);
  };
  // Six requests in one buffer. The chunked one has the pieces "abc" and "de" and the closing
  // chunk of size 0, so the handler's answer to it is "/chunkedabcde".
  const std::string batch = Get("/first", true) +
                            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                            "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                            Get("/page", true) + Get("/packet", true) + Get("/last", true);
  const std::string expected[] = {"/first", "/echohello", "/chunkedabcde", page, payload, "/last"};
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), batch));  // one send()
  for (const std::string& body : expected) {
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure prints the first 40 bytes and not a whole page
    // or packet.
    EXPECT_TRUE(r.body == body) << r.body.substr(0, 40);
  }
  // All six answers must have come from one session, with no reconnect on the way.
  EXPECT_EQ(Sessions(), 1u);
}

TEST_F(ServerTest, PageOfWholeBlocksKeepsTheNextRequest) {
  TempDir dir;
  // Files named "1" and "2" hold exactly one and two blocks of 4096 bytes, so the end of the file
  // falls on the end of a block.
  for (int blocks : {1, 2}) ASSERT_TRUE(WriteBytes(dir.File(std::to_string(blocks)), Pattern(4096 * blocks)));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    // A trailing 'c' asks for a chunked answer and is cut off before the file is opened: "/2c"
    // sends file "2" in chunks.
    if (uri.back() == 'c') {
      s->GetCommandSend()->SetChunked(true);
      uri.pop_back();
    }
    return s->HTTPDone((dir.Path() + uri).c_str(), "application/octet-stream");
  };
  // Each request goes out only after the whole answer before it has come in.
  ScopedFd fd(Connect());
  for (const char* uri : {"/2", "/1", "/2c", "/2"}) {
    SCOPED_TRACE(uri);
    // The digit in the URI is the number of blocks, so "/2" and "/2c" both stand for 8192 bytes.
    const std::string page = Pattern(4096 * (uri[1] - '0'));
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    // For the short URIs "/1" and "/2" index 2 is the terminating zero, still inside the string.
    if (uri[2] != 'c') {
      Response r = ReadResponse(fd.Get());
      ASSERT_TRUE(r.complete) << r.head;
      EXPECT_EQ(r.body, page);
      continue;
    }
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    std::string wire;
    // Builds the exact bytes expected on the wire: one chunk for each block, with the size in hex,
    // where 1000 is 4096, and then the closing chunk. For "/2c" that is 2 * (6 + 4096 + 2) + 5 =
    // 8213 bytes.
    for (size_t at = 0; at < page.size(); at += 4096) wire += "1000\r\n" + page.substr(at, 4096) + "\r\n";
    wire += "0\r\n\r\n";
    // Reads just that many bytes. Anything extra would stay in the socket and spoil the head of
    // the next answer, which is why a plain "/2" follows.
    EXPECT_TRUE(LoopbackServer::RecvCount(fd.Get(), wire.size()) == wire);
  }
}

// ---- Answers from another thread ----

TEST_F(ServerTest, AnswersFromAnotherThreadGoOutAtOnce) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("page"), Pattern(5000)));
  FrameBuilder frames(25.0f, 1000, 700);
  PacketPtr frame = frames.I();
  // Passes the session from the handler to the test's thread, which then gives the answer.
  std::atomic<IZBNETHTTPSession*> waiting{nullptr};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    Keep(s);
    waiting = s;
    return 0;  // answered later
  };
  // Each answer is a function that the test's own thread calls on the waiting session, together
  // with the body the client must get.
  struct Row {
    const char* name;
    std::function<int(IZBNETHTTPSession*)> answer;
    std::string body;
  } rows[] = {
      {"status",
       [](IZBNETHTTPSession* s) {
         s->GetCommandSend()->GetContent().AppendSTR("later");
         return s->HTTPDone(200);
       },
       "later"},
      {"page", [&](IZBNETHTTPSession* s) { return s->HTTPDone(dir.File("page").c_str(), nullptr); },
       Pattern(5000)},
      {"packet", [&](IZBNETHTTPSession* s) { return s->HTTPDone(frame.get(), nullptr); },
       std::string(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength())},
  };
  // One kept connection; the session waits in state 16 without a timer, so
  // only the answer itself can have it called.
  ScopedFd fd(Connect());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared before each request because the connection, and with it the session, stays the same.
    // An old pointer would end the wait at once, and the answer could be given before the new
    // request was there.
    waiting = nullptr;
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/", true)));
    // The pointer shows that the handler has seen this request, the state that the session is
    // waiting for its answer. Both must hold before another thread answers.
    ASSERT_TRUE(WaitUntil([&] { return waiting.load() && waiting.load()->GetState() == HTTPS_REQUEST; }));
    ASSERT_EQ(row.answer(waiting.load()), 0);
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body, row.body);
  }
  // A push stream fed and stopped from this thread.
  waiting = nullptr;
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/push", true)));
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() && waiting.load()->GetState() == HTTPS_REQUEST; }));
  IZBNETHTTPSession* s = waiting.load();
  ASSERT_EQ(s->HTTPPushStart("text/plain"), 0);
  CZBString data("pushed");
  ASSERT_EQ(s->HTTPPush(data), 0);
  // Reads up to the blank line and no further, so the next six bytes are the pushed data itself,
  // without chunk sizes around it.
  ASSERT_FALSE(LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n").empty());
  EXPECT_EQ(LoopbackServer::RecvCount(fd.Get(), 6), "pushed");
  EXPECT_EQ(s->HTTPPushStop(), 0);
  // Although the request asked for keep-alive, stopping the stream ends the connection, which is
  // how the client learns where the data ends.
  EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
}

// ---- Pages and packets ----

TEST_F(ServerTest, PagesInBlocksToCurl) {
  SKIP_WITHOUT_PROGRAM("curl");
  TempDir dir;
  // Neither size is a multiple of 4096: 10000 leaves 1808 bytes and 300001 leaves 993, so both
  // pages end with a partly filled block.
  const std::string css = Pattern(10000), big = Pattern(300001);
  ASSERT_TRUE(WriteBytes(dir.File("style.css"), css));
  ASSERT_TRUE(WriteBytes(dir.File("big.bin"), big));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string path = dir.Path() + s->GetCommandRecv()->GetURI();
    // No content type is given here, yet style.css must arrive as text/css, so the type has to
    // come from the file's name.
    return s->HTTPDone(path.c_str(), nullptr);
  };
  TempDir out;
  ChildProcess curl;
  ASSERT_TRUE(curl.Start(
      {"curl", "-sv", "-o", out.File("css"), Url("/style.css"), "-o", out.File("big"), Url("/big.bin")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  EXPECT_TRUE(m_server.onRequest.Clear());
  std::string got;
  ASSERT_TRUE(ReadBytes(out.File("css"), &got));
  EXPECT_EQ(got, css);
  ASSERT_TRUE(ReadBytes(out.File("big"), &got));
  EXPECT_EQ(got, big);
  // In curl's -v log "< " marks the lines received, so these checks see the server's headers and
  // not the request's.
  EXPECT_NE(curl.Output().find("< Content-Type: text/css"), std::string::npos);
  EXPECT_NE(curl.Output().find("< Content-Length: 10000"), std::string::npos);
  EXPECT_NE(curl.Output().find("Re-using existing connection"), std::string::npos);
}

TEST_F(ServerTest, MissingAndEmptyPagesGet404AndTheClose) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("empty.txt"), ""));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string path = dir.Path() + s->GetCommandRecv()->GetURI();
    return s->HTTPDone(path.c_str(), nullptr);
  };
  // A file that is missing and one that has no bytes look the same to the client: 404 and the
  // close, even though keep-alive was asked for.
  for (const char* missing : {"/nothing.html", "/empty.txt"}) {
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(missing, true)));
    Response r = ReadResponse(fd.Get());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 404 ", 0), 0u) << r.head;
    EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
  }
  // Only the log tells the two cases apart: the missing file gives an open error, while the empty
  // one opens and is refused without that line.
  EXPECT_TRUE(m_debug.Contains("Open page error: " + dir.File("nothing.html")));
  EXPECT_FALSE(m_debug.Contains("Open page error: " + dir.File("empty.txt")));
}

TEST_F(ServerTest, PacketAnswerSendsThePayloadOnly) {
  FrameBuilder frames(25.0f, 1000, 5000);
  PacketPtr frame = frames.I();
  // Acquired and never filled, so this packet has no payload to send.
  PacketPtr empty = Adopt(CPacket::Acquire(64));
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    std::string uri = s->GetCommandRecv()->GetURI();
    if (uri == "/frame") return s->HTTPDone(frame.get(), "image/jpeg");
    if (uri == "/empty") return s->HTTPDone(empty.get(), "image/jpeg");
    // The cast picks the overload for packets; a bare nullptr would fit the one for page paths as
    // well.
    return s->HTTPDone(static_cast<CPacket*>(nullptr), nullptr);
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get("/frame", true)));
  Response r = ReadResponse(fd.Get());
  ASSERT_TRUE(r.complete);
  EXPECT_NE(r.head.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  EXPECT_EQ(r.body,
            std::string(reinterpret_cast<const char*>(frame->FrameGetData()), frame->FrameGetLength()));
  for (const char* uri : {"/empty", "/null"}) {  // keep-alive goes on after a packet answer
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), Get(uri, true)));
    r = ReadResponse(fd.Get());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 500 ", 0), 0u) << uri << r.head;
    // The 500 for the empty packet ends the connection, so the null packet's request needs a new
    // one.
    if (std::string(uri) == "/empty") {
      EXPECT_TRUE(LoopbackServer::WaitPeerClosed(fd.Get()));
      fd.Reset(Connect());
    }
  }
}

TEST_F(ServerTest, HeadAnswersCarryTheHeadOnly) {
  // Each answer form, asked with HEAD and then with GET on one connection:
  // the same length both times, the body only for GET.
  TempDir dir;
  const std::string page = Pattern(5000);
  ASSERT_TRUE(WriteBytes(dir.File("page"), page));
  FrameBuilder frames(25.0f, 1000, 300);
  PacketPtr packet = frames.I();
  const std::string payload(reinterpret_cast<const char*>(packet->FrameGetData()), packet->FrameGetLength());
  struct Row {
    const char* form;
    std::string body;
  } rows[] = {{"status", "status body"}, {"page", page}, {"packet", payload}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    // Set anew for each row, as the handler refers to the row to choose its form of answer.
    m_server.onRequest = [&](IZBNETHTTPSession* s) {
      std::string form = row.form;
      if (form == "page") return s->HTTPDone(dir.File("page").c_str(), "text/plain");
      if (form == "packet") return s->HTTPDone(packet.get(), "application/octet-stream");
      s->GetCommandSend()->GetContent().AppendSTR(row.body.c_str());
      return s->HTTPDone(200);
    };
    ScopedFd fd(Connect());
    // HEAD and GET go out together. If the first answer carried a body, those bytes would stand in
    // front of the GET's status line, and the checks on the second answer would fail.
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/x", true)));
    std::string head = LoopbackServer::RecvUntil(fd.Get(), "\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(row.body.size()) + "\r\n"), std::string::npos)
        << head;
    Response get = ReadResponse(fd.Get());  // the next bytes are the GET's answer
    ASSERT_TRUE(get.complete) << get.head;
    EXPECT_EQ(get.head.rfind("HTTP/1.1 200 ", 0), 0u) << get.head;
    EXPECT_EQ(get.body, row.body);
  }
  // A stream asked with HEAD: its head, then the end.
  m_server.onRequest = [](IZBNETHTTPSession* s) {
    EXPECT_EQ(s->HTTPPushStart("multipart/x-mixed-replace; boundary=B"), 0);
    CZBString data("part");
    // Starting the stream succeeds, since the head has to go out, but for HEAD the stream is over
    // after that, so a push is refused with ZB_E_STATE and its data is not sent.
    EXPECT_EQ(s->HTTPPush(data, "text/plain", "B"), ZB_E_STATE);
    return 0;
  };
  ScopedFd fd(Connect());
  ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), "HEAD /push HTTP/1.1\r\nHost: t\r\n\r\n"));
  // No answer can reach this count, so the read takes all that comes. The first blank line must
  // then also be the end of the text.
  std::string all = LoopbackServer::RecvCount(fd.Get(), std::string::npos);
  EXPECT_EQ(all.find("\r\n\r\n") + 4, all.size()) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
}

// ---- Chunked request body ----

TEST_F(ServerTest, ChunkedUploadFromCurl) {
  SKIP_WITHOUT_PROGRAM("curl");
  const std::string data = Pattern(200000);
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("up"), data));
  std::string received;
  int tooSmall = 0;
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    auto* session = static_cast<IHTTPSessionS*>(s);
    // Kept small on purpose of the test: a chunk larger than 1024 bytes has to take the path where
    // the buffer grows.
    std::vector<char> buffer(1024);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (s->GetCommandRecv()->IsChunked() && Clock::now() < end) {
      int size = static_cast<int>(buffer.size());
      int r = s->HTTPRecvData(buffer.data(), size, 0);
      // A chunk that does not fit is not lost: size comes back as the room it needs, and the next
      // call with the larger buffer gets the data. That nothing is skipped or doubled shows in the
      // final comparison of received with data.
      if (r == ZB_E_NO_BUFFER) {
        ++tooSmall;
        EXPECT_GT(size, static_cast<int>(buffer.size()));
        buffer.resize(size);
        continue;
      }
      if (r < 0) break;
      // A result of 0 with size 0 means that no data is there yet, not that the body has ended.
      // Waiting up to 100 ms for the socket keeps the loop from spinning.
      if (size > 0) {
        received.append(buffer.data(), size);
      } else {
        SockPoll(static_cast<int>(session->GetSocket()->GetSocket()), POLLIN, 100);
      }
    }
    int size = 16;
    EXPECT_EQ(s->HTTPRecvData(buffer.data(), size, 0), 0);  // body done: nothing more
    EXPECT_EQ(size, 0);
    s->SetState(HTTPS_REQUEST);
    s->GetCommandSend()->GetContent().Append("%zu", received.size());
    return s->HTTPDone(200);
  };
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-H", "Transfer-Encoding: chunked", "--data-binary",
                          "@" + dir.File("up"), Url("/upload")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  // curl can finish before the handler has returned, and received and tooSmall are plain
  // variables, so they are read only after the handler is counted as done.
  ASSERT_TRUE(WaitUntil([&] { return m_server.handled.load() == 1; }));  // its results are complete
  EXPECT_EQ(curl.Output(), std::to_string(data.size()));
  EXPECT_EQ(received, data);
  // Proves that the upload really went through the branch with the growing buffer.
  EXPECT_GT(tooSmall, 0);
}

TEST_F(ServerTest, MalformedChunkEndsTheBody) {
  // 1 stands for "not finished". If the loop runs out of time it stores 0, which ends the wait
  // below too and then fails the comparison.
  std::atomic<int> result{1};
  m_server.onRequest = [&](IZBNETHTTPSession* s) {
    char buffer[64];
    int size = sizeof(buffer);
    auto end = Clock::now() + std::chrono::seconds(5);
    int r = 0;
    // 0 only means that no error has come so far, so reading goes on until a call reports one.
    while (r == 0 && Clock::now() < end) {
      size = sizeof(buffer);
      r = s->HTTPRecvData(buffer, size, 0);
    }
    result = r;
    return 0;
  };
  ScopedFd fd(Connect());
  // "zz" stands where the chunk's size in hex belongs, so the body cannot be split into chunks and
  // the read has to report ZB_E_BAD_DATA.
  ASSERT_TRUE(LoopbackServer::SendAll(
      fd.Get(), "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return result != 1; }));
  EXPECT_EQ(result, ZB_E_BAD_DATA);
}

}  // namespace
