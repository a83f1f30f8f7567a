// Request path and query: the message's path, query and query-parameter
// accessors, the handler registry's fallback from a URI with a query to its
// path, and its callable routes, also through a running server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "ChildProcess.h"
#include "HTTPWire.h"
#include "IZBHTTPHandler.h"
#include "IZBNETHTTPSession.h"
#include "LoopbackServer.h"
#include "REZevu/ZBHTTPCommand.h"
#include "TestServer.h"

namespace {

const char* Or(const char* s) {
  return s ? s : "(null)";
}

struct TargetRow {
  const char* uri;
  const char* path;   // null: no path
  const char* query;  // null: no query
};

const TargetRow kTargets[] = {
    {"/api/stats", "/api/stats", nullptr},
    {"/api/stats?x=1", "/api/stats", "x=1"},
    {"/a?", "/a", ""},
    {"/?q", "/", "q"},
    {"/a?b?c=1", "/a", "b?c=1"},          // the first '?' splits
    {"/a%3Fb?c=%41", "/a%3Fb", "c=%41"},  // neither part is decoded
    {"/a#f?x", "/a#f", "x"},              // '#' is no separator in a target
    {"?x=1", "", "x=1"},
    {"*", "*", nullptr},
    {"", "", nullptr},
    {nullptr, nullptr, nullptr},
};

TEST(RequestPath, PathAndQuerySplitAtTheFirstQuestionMark) {
  for (const TargetRow& row : kTargets) {
    CZBHTTPCommand m;
    if (row.uri) {
      ASSERT_TRUE(m.SetURI(row.uri));
    }
    EXPECT_STREQ(Or(m.GetPath()), Or(row.path)) << Or(row.uri);
    EXPECT_STREQ(Or(m.GetQuery()), Or(row.query)) << Or(row.uri);
    // The URI itself is left as it was.
    EXPECT_STREQ(Or(m.GetURI()), Or(row.uri));
  }
}

TEST(RequestPath, ParsedRequestsGiveTheOriginFormPath) {
  struct Row {
    const char* request;
    const char* path;
    const char* query;
  } rows[] = {
      {"GET /api/stats?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "/api/stats", "x=1"},
      {"GET /hello HTTP/1.1\r\n\r\n", "/hello", nullptr},
      {"GET http://cam:8080/a/b?y=%20 HTTP/1.1\r\n\r\n", "/a/b", "y=%20"},
      {"GET http://cam?q=1 HTTP/1.0\r\n\r\n", "/", "q=1"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "*", nullptr},
  };
  IZBNETHTTPCommand m;  // the library's message, as sessions hold it
  for (const Row& row : rows) {
    m.Reset();
    std::string text = row.request;
    ASSERT_EQ(m.ParseRequest(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()))
        << text;
    EXPECT_STREQ(Or(m.GetPath()), Or(row.path)) << text;
    EXPECT_STREQ(Or(m.GetQuery()), Or(row.query)) << text;
  }
}

TEST(RequestPath, PathFollowsTheURIAcrossChangesAndResets) {
  // The path of a URI with a query is a copy: it must never show an earlier
  // URI once the URI changed, whichever way.
  CZBHTTPCommand m;
  ASSERT_TRUE(m.SetURI("/first/long/path?a=1"));
  EXPECT_STREQ(m.GetPath(), "/first/long/path");
  ASSERT_TRUE(m.SetURI("/b?c"));
  EXPECT_STREQ(m.GetPath(), "/b");
  ASSERT_TRUE(m.SetURI("/plain"));
  EXPECT_STREQ(m.GetPath(), "/plain");
  ASSERT_TRUE(m.SetURI("/again/longer/than/before?z"));
  EXPECT_STREQ(m.GetPath(), "/again/longer/than/before");
  m.Reset();
  EXPECT_EQ(m.GetPath(), nullptr);
  EXPECT_EQ(m.GetQuery(), nullptr);
  std::string text = "GET /next?q=2 HTTP/1.1\r\n\r\n";
  ASSERT_GT(m.ParseRequest(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_STREQ(m.GetPath(), "/next");
  EXPECT_STREQ(m.GetQuery(), "q=2");
}

struct ParamRow {
  const char* uri;
  const char* name;
  int result;
  const char* value;  // the value on ZB_OK
};

const ParamRow kParams[] = {
    {"/s?x=1", "x", ZB_OK, "1"},
    {"/s?x=1&y=2", "y", ZB_OK, "2"},
    {"/s?a=1&a=2", "a", ZB_OK, "1"},  // the first one counts
    {"/s?flag", "flag", ZB_OK, ""},
    {"/s?flag&x=3", "x", ZB_OK, "3"},
    {"/s?x=", "x", ZB_OK, ""},
    {"/s?x=1=2", "x", ZB_OK, "1=2"},  // only the first '=' separates
    {"/s?x=a+b%20c", "x", ZB_OK, "a b c"},
    {"/s?x=%41%2b%2B%25", "x", ZB_OK, "A++%"},  // escapes in either case; %2B is a plus
    {"/s?x=%e2%82%AC", "x", ZB_OK, "\xe2\x82\xac"},
    {"/s?x=%0a", "x", ZB_OK, "\n"},
    {"/s?my+name=v", "my name", ZB_OK, "v"},  // names are decoded too
    {"/s?my%20name=v", "my name", ZB_OK, "v"},
    {"/s?a%26b=1&a=2", "a&b", ZB_OK, "1"},  // an escaped '&' is no separator
    {"/s?a%3Db=1", "a=b", ZB_OK, "1"},      // nor an escaped '='
    {"/s?&&x=1&", "x", ZB_OK, "1"},
    {"/s?x=1;y=2", "x", ZB_OK, "1;y=2"},  // ';' is no separator
    {"/s?xx=1", "x", ZB_E_NOT_FOUND, nullptr},
    {"/s?X=1", "x", ZB_E_NOT_FOUND, nullptr},  // names are compared exactly
    {"/s?=v", "x", ZB_E_NOT_FOUND, nullptr},
    {"/s", "x", ZB_E_NOT_FOUND, nullptr},
    {"/s?", "x", ZB_E_NOT_FOUND, nullptr},
    {"/s%3Fx=1", "x", ZB_E_NOT_FOUND, nullptr},  // an escaped '?' starts no query
    {"/s?x=%4", "x", ZB_E_BAD_DATA, nullptr},
    {"/s?x=%", "x", ZB_E_BAD_DATA, nullptr},
    {"/s?x=%zz", "x", ZB_E_BAD_DATA, nullptr},
    {"/s?x=%+1", "x", ZB_E_BAD_DATA, nullptr},
    {"/s?x=a%00b", "x", ZB_E_BAD_DATA, nullptr},    // a NUL would cut the value short
    {"/s?y=%g1&x=1", "x", ZB_E_BAD_DATA, nullptr},  // anywhere in the query
    {"/s?x=1&y=%", "x", ZB_E_BAD_DATA, nullptr},
    {"/s?x=1", "", ZB_E_INVALID_ARG, nullptr},
    {"/s?x=1", nullptr, ZB_E_INVALID_ARG, nullptr},
    {nullptr, "x", ZB_E_NOT_FOUND, nullptr},
};

TEST(RequestPath, QueryParametersAreFormDecoded) {
  for (const ParamRow& row : kParams) {
    // The URI sits in a buffer of its own exact size: AddressSanitizer
    // reports a decoder that reads past the end of an escape at the end.
    CZBHTTPCommand m;
    if (row.uri) {
      ASSERT_TRUE(m.SetURI(row.uri));
    }
    CZBString value("left from before");
    EXPECT_EQ(m.GetQueryParam(row.name, value), row.result) << Or(row.uri) << " " << Or(row.name);
    if (row.result == ZB_OK) {
      EXPECT_EQ(std::string(value.GetData(), value.GetLength()), row.value) << Or(row.uri);
    } else {
      EXPECT_EQ(value.GetLength(), 0u) << Or(row.uri);
    }
  }
}

// ---- The registry's fallback to the path ----

class Bare : public IZBNETHTTPSession {
 public:
  explicit Bare(const char* uri, const char* method = nullptr) {
    if (uri) m_recv.SetURI(uri);
    if (method) m_recv.SetMethod(method);
  }
  int Close() override { return 0; }
};

class Pages : public CZBObject {
 public:
  int Path(IZBNETHTTPSession*) { return 1; }
  int WholeURI(IZBNETHTTPSession*) { return 2; }
  int Fallback(IZBNETHTTPSession*) { return 9; }
};

int Dispatch(IZBHTTPHandler& registry, const char* uri, const char* method = nullptr) {
  Bare session(uri, method);
  return registry.OnHTTPRequest(&session);
}

TEST(RequestPath, RegistryTriesTheWholeURIThenItsPathThenTheDefault) {
  IZBHTTPHandler registry;
  Pages pages;
  ASSERT_EQ(registry.AttachHandler("/a", &pages, &Pages::Path), 0);
  ASSERT_EQ(registry.AttachHandler("/a?x=1", &pages, &Pages::WholeURI), 0);
  struct Row {
    const char* uri;
    int withDefault;
    int withoutDefault;
  } rows[] = {
      {"/a", 1, 1},
      {"/a?x=1", 2, 2},  // a whole-URI entry comes first
      {"/a?x=2", 1, 1},  // no entry only because of the query: the path's
      {"/a?", 1, 1},
      {"/a?x=1&y=2", 1, 1},
      {"/a/?x=1", 9, ZB_E_UNSUPPORTED},  // the path itself has no entry
      {"/A?x=1", 9, ZB_E_UNSUPPORTED},
      {"/a%3Fx=2", 9, ZB_E_UNSUPPORTED},  // an escaped '?' is part of the path
      {"/b", 9, ZB_E_UNSUPPORTED},
      {nullptr, 9, ZB_E_UNSUPPORTED},
  };
  for (const Row& row : rows) EXPECT_EQ(Dispatch(registry, row.uri), row.withoutDefault) << Or(row.uri);
  ASSERT_EQ(registry.AttachHandler(nullptr, &pages, &Pages::Fallback), 0);
  for (const Row& row : rows) EXPECT_EQ(Dispatch(registry, row.uri), row.withDefault) << Or(row.uri);

  // Detaching the path leaves a query URI to the default, not to a stale entry.
  ASSERT_EQ(registry.DetachHandler("/a", &pages, &Pages::Path), 0);
  EXPECT_EQ(Dispatch(registry, "/a?x=2"), 9);
  EXPECT_EQ(Dispatch(registry, "/a?x=1"), 2);
}

// A route for the request's method, then one for any method, then the
// (object, method) entry, for the whole URI, then its path, then the
// default; a route for another method is passed over.
TEST(RequestPath, RoutesGoByMethodBeforeEntries) {
  IZBHTTPHandler registry;
  Pages pages;
  int calls = 0;
  auto value = [&calls](int v) {
    return [&calls, v](IZBNETHTTPSession* s) {
      ++calls;
      return s ? v : -100;
    };
  };
  ASSERT_EQ(registry.AttachRoute("GET", "/r", value(10)), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("POST", "/r", value(11)), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("/r", value(12)), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("PUT", "/only-put", value(13)), ZB_OK);
  ASSERT_EQ(registry.AttachHandler("/only-put", &pages, &Pages::Path), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("GET", "/r?x=1", value(14)), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("DELETE", nullptr, value(15)), ZB_OK);
  EXPECT_EQ(registry.AttachRoute("GET", "/empty", ZBHTTPRoute()), ZB_E_INVALID_ARG);
  struct Row {
    const char* method;
    const char* uri;
    int result;
  } rows[] = {
      {"GET", "/r", 10},
      {"POST", "/r", 11},
      {"HEAD", "/r", 12},  // any method
      {"get", "/r", 12},   // methods are compared exactly
      {nullptr, "/r", 12},
      {"GET", "/r?x=1", 14},   // the whole URI first
      {"POST", "/r?x=1", 11},  // then the path, by method
      {"PUT", "/only-put", 13},
      {"GET", "/only-put", 1},  // the route is for PUT: the entry answers
      {"DELETE", "/none", 15},  // the default route
      {"GET", "/none", ZB_E_UNSUPPORTED},
      {"GET", "/empty", ZB_E_UNSUPPORTED},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Dispatch(registry, row.uri, row.method), row.result) << Or(row.method) << " " << row.uri;
  EXPECT_EQ(calls, 9);

  // Attached again: the new route; detached: the next in line answers.
  ASSERT_EQ(registry.AttachRoute("GET", "/r", value(20)), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/r", "GET"), 20);
  EXPECT_EQ(registry.DetachRoute("GET", "/r"), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/r", "GET"), 12);
  EXPECT_EQ(registry.DetachRoute("GET", "/r"), ZB_E_NOT_FOUND);
  EXPECT_EQ(registry.DetachRoute(nullptr, "/r"), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/r", "GET"), ZB_E_UNSUPPORTED);
  EXPECT_EQ(registry.DetachRoute("PUT", "/only-put"), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/only-put", "PUT"), 1);
  EXPECT_EQ(registry.DetachRoute("DELETE", nullptr), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/none", "DELETE"), ZB_E_UNSUPPORTED);

  // A route may edit the registry (its lock is not held), and one that
  // throws ends at the registry.
  ASSERT_EQ(registry.AttachRoute("/self",
                                 [&registry](IZBNETHTTPSession*) {
                                   return registry.DetachRoute(nullptr, "/self") == ZB_OK ? 30 : 31;
                                 }),
            ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/self"), 30);
  EXPECT_EQ(Dispatch(registry, "/self"), ZB_E_UNSUPPORTED);
  ASSERT_EQ(registry.AttachRoute("/throws", [](IZBNETHTTPSession*) -> int { throw std::runtime_error("x"); }),
            ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/throws"), ZB_E_FAILED);
  // So does a route whose copy throws (the registry copies it out to call it).
  struct CopyThrows {
    explicit CopyThrows(std::shared_ptr<bool> flag) : armed(std::move(flag)) {}
    CopyThrows(const CopyThrows& other) : armed(other.armed) {
      if (*armed) throw std::runtime_error("copy");
    }
    int operator()(IZBNETHTTPSession*) const { return 40; }
    std::shared_ptr<bool> armed;
  };
  auto armed = std::make_shared<bool>(false);
  ASSERT_EQ(registry.AttachRoute("/copy-throws", CopyThrows(armed)), ZB_OK);
  EXPECT_EQ(Dispatch(registry, "/copy-throws"), 40);
  *armed = true;
  int result = 0;
  EXPECT_NO_THROW(result = Dispatch(registry, "/copy-throws"));
  EXPECT_EQ(result, ZB_E_FAILED);
}

// Lambda routes behind a running server: the host forwards each request to
// the registry and answers what it leaves (here 405 for a known path with
// another method, 404 otherwise).
TEST_F(ServerTest, LambdaRoutesAnswerByMethod) {
  IZBHTTPHandler registry;
  auto say = [](const char* text) {
    return [text](IZBNETHTTPSession* s) {
      std::string body = std::string(text) + " " + s->GetCommandRecv()->GetMethod();
      s->GetCommandSend()->GetContent().AppendSTR(body.c_str());
      return s->HTTPDone(200);
    };
  };
  ASSERT_EQ(registry.AttachRoute("GET", "/items", say("list")), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("POST", "/items", say("add")), ZB_OK);
  ASSERT_EQ(registry.AttachRoute("/ping", say("pong")), ZB_OK);
  m_server.onRequest = [&registry](IZBNETHTTPSession* s) {
    const char* path = s->GetCommandRecv()->GetPath();
    bool known = path && std::string(path) == "/items";
    int r = registry.OnHTTPRequest(s);
    return r == ZB_E_UNSUPPORTED ? s->HTTPDone(known ? 405 : 404) : r;
  };
  struct Row {
    const char* request;
    int status;
    const char* body;
  } rows[] = {
      {"GET /items HTTP/1.1\r\nHost: x\r\n\r\n", 200, "list GET"},
      {"GET /items?page=2 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "list GET"},
      {"POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 200, "add POST"},
      {"DELETE /items HTTP/1.1\r\nHost: x\r\n\r\n", 405, nullptr},
      {"PUT /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200, "pong PUT"},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    ScopedFd fd(Connect());
    ASSERT_TRUE(LoopbackServer::SendAll(fd.Get(), row.request));
    Response r = ReadResponse(fd.Get());
    ASSERT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.status, row.status) << r.head;
    if (row.body) {
      EXPECT_EQ(r.body, row.body);
    }
  }
  // And through curl, as a host's user would reach it (the Windows run
  // under Wine has no curl).
#ifndef _WIN32
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-X", "POST", "-d", "x=1", Url("/items")}));
  ASSERT_EQ(curl.Wait(20000), 0) << curl.Output();
  EXPECT_EQ(curl.Output(), "add POST");
#endif
  ASSERT_TRUE(m_server.onRequest.Clear());
}

}  // namespace
