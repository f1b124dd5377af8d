#include "engine/game_metadata.h"
#include "engine/http.h"
#include "engine/log.h"
#include "platform/http_transport.h"
#include "test_http_server.h"
#include "test_support.h"

#include <SDL.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the callbacks saw, and on which thread. */
struct Recorder {
    std::thread::id main_thread = std::this_thread::get_id();
    bool off_main_thread = false;
    std::vector<std::string> header_names;
    std::vector<std::string> header_values; /* "<NULL>" for a NULL value */
    std::vector<uint32_t> header_value_lens;
    std::vector<uint32_t> blocks;
    std::string body;
    int completions = 0;
    int abort_on_block = -1; /* on_data returns 0 for this block number */
};

void note_thread(Recorder *r)
{
    if (std::this_thread::get_id() != r->main_thread)
        r->off_main_thread = true;
}

int on_header(HttpRequest *req)
{
    Recorder *r = (Recorder *)req->user;
    note_thread(r);
    r->header_names.push_back(std::string(req->header_name, req->header_name_len));
    r->header_values.push_back(req->data ? std::string((const char *)req->data, req->data_len)
                                         : std::string("<NULL>"));
    r->header_value_lens.push_back(req->data_len);
    return 1;
}

int on_data(HttpRequest *req)
{
    Recorder *r = (Recorder *)req->user;
    note_thread(r);
    int index = (int)r->blocks.size();
    r->blocks.push_back(req->data_len);
    r->body.append((const char *)req->data, req->data_len);
    EXPECT_EQ(req->header_name, nullptr);
    EXPECT_EQ(req->data[req->data_len], 0);
    return index == r->abort_on_block ? 0 : 1;
}

int on_complete(HttpRequest *req)
{
    Recorder *r = (Recorder *)req->user;
    note_thread(r);
    r->completions++;
    EXPECT_EQ(req->done, 1u);
    return 1;
}

void init_request(HttpRequest *req, Recorder *rec)
{
    memset(req, 0, sizeof *req);
    req->user = rec;
    req->on_header = on_header;
    req->on_data = on_data;
    req->on_complete = on_complete;
}

/* Pumps like the download loop does, only faster; false on time-out. */
bool pump_until_done(HttpRequest *req, int timeout_ms = 15000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!req->done) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        http_pump();
        if (!req->done)
            SDL_Delay(5);
    }
    return true;
}

void pump_for(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        http_pump();
        SDL_Delay(5);
    }
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = (char)(gen() & 0xFF);
    return out;
}

std::string base64(const std::string &in)
{
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8) |
                     (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

class HttpClientTest : public FsTest {
protected:
    void SetUp() override
    {
        /* Loopback only: no proxy from the environment may step in. */
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        FsTest::SetUp();
    }
    void TearDown() override
    {
        http_shutdown();
        FsTest::TearDown();
    }
};

TEST_F(HttpClientTest, GetArrivesInBlocksOnTheMainThread)
{
    const std::string body = random_bytes(3 * 8192 + 17, 1);
    TestHttpServer server([&](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, body, {"X-Test: yes"});
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/big").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));

    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(rec.completions, 1);
    EXPECT_FALSE(rec.off_main_thread);
    EXPECT_EQ(rec.body, body);
    EXPECT_EQ(req.bytes_received, body.size());
    EXPECT_EQ(req.content_length, body.size());
    EXPECT_GE(rec.blocks.size(), 4u);
    for (uint32_t n : rec.blocks)
        EXPECT_LE(n, 8192u);
    EXPECT_NE(std::find(rec.header_names.begin(), rec.header_names.end(), "X-Test"),
              rec.header_names.end());

    std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/big");
    /* Every kind carries a Content-Type, GET included. */
    EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");

    /* Nothing more arrives once it has completed. */
    pump_for(100);
    EXPECT_EQ(rec.completions, 1);
}

TEST_F(HttpClientTest, RedirectReportsOnlyTheFinalHeaders)
{
    TestHttpServer server([](const ReceivedRequest &r, TestHttpServer &) {
        if (r.target == "/start")
            return TestHttpServer::response(302, "moved", {"Location: /final", "X-Hop: first"});
        return TestHttpServer::response(200, "done", {"X-Hop: final"});
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/start").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));

    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(rec.body, "done");
    EXPECT_EQ(req.content_length, 4u);
    std::vector<std::string> hops;
    for (size_t i = 0; i < rec.header_names.size(); i++) {
        EXPECT_NE(rec.header_names[i], "Location");
        if (rec.header_names[i] == "X-Hop")
            hops.push_back(rec.header_values[i]);
    }
    EXPECT_EQ(hops, std::vector<std::string>{"final"});
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, ErrorStatusesAndRefusedConnectionsComplete)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(404, "no such thing");
    });
    struct Case {
        std::string url;
        int32_t status;
    } cases[] = {
        {server.url("/missing"), 404},
        {"http://127.0.0.1:" + std::to_string(TestHttpServer::closed_port()) + "/x", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        ASSERT_EQ(http_get(c.url.c_str(), NULL, &req), 1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(req.status, c.status);
        EXPECT_EQ(rec.completions, 1);
        EXPECT_FALSE(rec.off_main_thread);
    }
    EXPECT_TRUE(has_line(take_log(), "request error: result"));
}

TEST_F(HttpClientTest, UserAgentNamesTheGameAndPlatform)
{
    ASSERT_EQ(game_metadata_register(), 1);
    write_native("metadata/game_metadata.txt",
                 "devid=acme\ndevtitle=Acme\ngameid=rocket\ngametitle=Rocket\nversion=2.5\n");
    ASSERT_EQ(game_metadata_load("metadata/game_metadata.txt"), 1);

    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, 200);
    std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string agent = std::string("Brindlecot-acme-rocket/2.5 (") + SDL_GetPlatform() + ")";
    EXPECT_EQ(seen[0].headers["user-agent"], agent);
    EXPECT_TRUE(has_line(take_log(), "User agent: '" + agent + "'"));
}

TEST_F(HttpClientTest, PostBodiesAndContentTypes)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "ok");
    });
    const char *form_pairs[] = {"a", "1", "b c", "x/y", NULL};
    const char *form_open[] = {"a", NULL, "ignored", "x", NULL};
    const char *form_empty[] = {NULL};
    const std::string raw_small("\0\1binary\xff", 9);
    const std::string raw_large = random_bytes(20000, 2);
    const char *text_plain[] = {"content-type: text/plain", NULL};

    struct Case {
        const char *name;
        HttpRequestKind kind;
        const void *body;
        uint64_t length;
        const char *const *headers;
        std::string want_body;
        std::string want_type;
    } cases[] = {
        {"form", HTTP_REQUEST_POST_FORM, form_pairs, 0, NULL, "a=1&b%20c=x%2Fy",
         "application/x-www-form-urlencoded"},
        {"form ended by NULL value", HTTP_REQUEST_POST_FORM, form_open, 0, NULL, "a=",
         "application/x-www-form-urlencoded"},
        {"empty form", HTTP_REQUEST_POST_FORM, form_empty, 0, NULL, "",
         "application/x-www-form-urlencoded"},
        {"NULL form", HTTP_REQUEST_POST_FORM, NULL, 0, NULL, "",
         "application/x-www-form-urlencoded"},
        {"raw", HTTP_REQUEST_POST_RAW, raw_small.data(), raw_small.size(), NULL, raw_small,
         "application/octet-stream"},
        {"raw beyond one buffer", HTTP_REQUEST_POST_RAW, raw_large.data(), raw_large.size(), NULL,
         raw_large, "application/octet-stream"},
        {"caller's type", HTTP_REQUEST_POST_RAW, "hi", 2, text_plain, "hi", "text/plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server.requests().size();
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        ASSERT_EQ(http_start_request(c.kind, "POST", server.url("/post").c_str(), c.headers, c.body,
                                     c.length, &req),
                  1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(req.status, 200);
        EXPECT_EQ(req.body_size, c.want_body.size());
        std::vector<ReceivedRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().body, c.want_body);
        EXPECT_EQ(seen.back().headers["content-type"], c.want_type);
    }
    /* The caller's header replaced the default, and the log shows its text
     * as written after the colon. */
    EXPECT_TRUE(has_line(take_log(), "Request mimetype: ' text/plain'"));
}

TEST_F(HttpClientTest, HeadReportsLengthWithoutBody)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n"
                           "Connection: close\r\n\r\n");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_start_request(HTTP_REQUEST_HEAD, "HEAD", server.url("/h").c_str(), NULL, NULL, 0,
                                 &req),
              1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(req.content_length, 5000000000ull); /* beyond 32 bits */
    EXPECT_EQ(req.bytes_received, 0u);
    EXPECT_TRUE(rec.blocks.empty());
    EXPECT_EQ(rec.completions, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(HttpClientTest, PutStreamsTheFileWithProgress)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(201, "stored");
    });
    for (size_t size : {(size_t)0, (size_t)8193, (size_t)100000}) {
        SCOPED_TRACE(size);
        const std::string content = random_bytes(size, (unsigned)size);
        write_native("upload.bin", content);
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        ASSERT_EQ(http_start_request(HTTP_REQUEST_PUT_FILE, "PUT", server.url("/put").c_str(), NULL,
                                     "upload.bin", 0, &req),
                  1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(req.status, 201);
        EXPECT_EQ(req.body_size, size);
        EXPECT_EQ(req.bytes_uploaded, size);
        EXPECT_EQ(rec.body, "stored");
        EXPECT_EQ(req.upload_file, nullptr);
        std::vector<ReceivedRequest> seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, "PUT");
        EXPECT_EQ(seen.back().body, content);
        EXPECT_TRUE(has_line(take_log(), "Upload complete."));
    }
}

TEST_F(HttpClientTest, UrlEscape)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"/", "%2F"},
        {"\xC3\xA9", "%C3%A9"},
        {"100%", "100%25"},
        {"a=1&b", "a%3D1%26b"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
    };
    for (const Case &c : cases) {
        char *got = url_escape(c.in);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.out) << "input: " << c.in;
        SDL_free(got);
    }
    EXPECT_EQ(url_escape(NULL), nullptr);
}

TEST_F(HttpClientTest, AbortFromDataThenStartTheRecordAgain)
{
    const std::string big = random_bytes(5 * 8192, 3);
    TestHttpServer server([&](const ReceivedRequest &r, TestHttpServer &) {
        return TestHttpServer::response(200, r.target == "/big" ? big : std::string("small"));
    });
    Recorder rec;
    rec.abort_on_block = 0;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/big").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.completions, 1);
    EXPECT_GE(rec.blocks.size(), 1u);
    EXPECT_TRUE(has_line(take_log(), "Callback abort!"));

    /* The same record, started again: counters and status start over. */
    rec.abort_on_block = -1;
    rec.blocks.clear();
    rec.body.clear();
    ASSERT_EQ(http_get(server.url("/small").c_str(), NULL, &req), 1);
    EXPECT_EQ(req.done, 0u);
    EXPECT_EQ(req.status, 0);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(req.bytes_received, 5u);
    EXPECT_EQ(rec.body, "small");
    EXPECT_EQ(rec.completions, 2);
}

TEST_F(HttpClientTest, ShortBodyFailsAfterDataArrived)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n") +
               std::string(50, 'x');
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/short").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(req.content_length, 100u);
    EXPECT_EQ(rec.completions, 1);
}

/* The error lines of a taken log, without the "[0x...] " prefix. */
std::vector<std::string> error_texts(const std::vector<CapturedLine> &lines)
{
    std::vector<std::string> out;
    for (const CapturedLine &l : lines)
        if (l.level == LOG_LEVEL_ERROR)
            out.push_back(l.text.substr(l.text.find("] ") + 2));
    return out;
}

/* The whole body is queued before the first pump; after the first block's
 * callback fails, the rest is dropped, not offered again and again. */
TEST_F(HttpClientTest, AbortedRequestGetsNoMoreBlocks)
{
    const std::string big = random_bytes(40 * 8192, 5);
    TestHttpServer server([&](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, big);
    });
    Recorder rec;
    rec.abort_on_block = 0;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/big").c_str(), NULL, &req), 1);
    /* Blocks of at most 8 KiB: forty messages queued before the first pump
     * leave the abort a rest to drop. */
    for (int i = 0; i < 12000 && SDL_AtomicGet(&http_event_queue->count) < 40; i++)
        SDL_Delay(5);
    ASSERT_GE(SDL_AtomicGet(&http_event_queue->count), 40);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(req.bytes_received, rec.blocks[0]);
    EXPECT_EQ(rec.completions, 1);
    std::vector<std::string> errors = error_texts(take_log());
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Callback abort!"), 1) << errors.size();
}

/* A length beyond a signed 64-bit count is no length at all: the 10 bytes
 * that came must not pass as the whole body. */
TEST_F(HttpClientTest, ContentLengthBeyondSigned64BitsFails)
{
    for (const char *length : {"18446744073709551615", "9223372036854775808"}) {
        SCOPED_TRACE(length);
        TestHttpServer server([&](const ReceivedRequest &, TestHttpServer &) {
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                   "\r\nConnection: close\r\n\r\n0123456789";
        });
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        ASSERT_EQ(http_get(server.url("/huge").c_str(), NULL, &req), 1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(req.status, -1);
        EXPECT_EQ(rec.body, "");
        EXPECT_EQ(rec.completions, 1);
        std::vector<std::string> errors = error_texts(take_log());
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].rfind("request error: result 1 error ", 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], std::string("Content-Length '") + length +
                                 "' is not a byte count the transfer can hold");
    }
}

/* A server sending a byte every 20 ms stays under a limit of 1 KiB/s; with
 * the limit's window shortened to 1 s the transfer is given up, and the
 * transport's words say why. */
TEST_F(HttpClientTest, TrickleBelowTheLowSpeedLimitIsAborted)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, std::string(5000, 't'));
    });
    server.trickle_ms = 20;
    http_transport_set_low_speed_limit(1024, 1);
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/slow").c_str(), NULL, &req), 1);
    bool done = pump_until_done(&req, 30000);
    http_transport_set_low_speed_limit(0, 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.completions, 1);
    std::vector<std::string> errors = error_texts(take_log());
    ASSERT_EQ(errors.size(), 2u);
    /* 1000 + libcurl's time-out, whether or not the head was complete. */
    EXPECT_NE(errors[0].find(" error 1028"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Operation too slow"), std::string::npos) << errors[1];
}

/* A refused connection: the numbers, then the transport's own words. */
TEST_F(HttpClientTest, RequestErrorsAreFollowedByTheirCauseInWords)
{
    std::string url = "http://127.0.0.1:" + std::to_string(TestHttpServer::closed_port()) + "/x";
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(url.c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    std::vector<std::string> errors = error_texts(take_log());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "request error: result 1 error 1007"); /* could not connect */
    EXPECT_NE(errors[1].find("Connection refused"), std::string::npos) << errors[1];
}

TEST_F(HttpClientTest, UrlsOtherThanHttpAreRefusedWithALine)
{
    struct Case {
        const char *url;
        const char *line;
    } cases[] = {
        {"ftp://127.0.0.1/file", "URL 'ftp://127.0.0.1/file' does not begin with http:// or https://"},
        {"127.0.0.1/file", "URL '127.0.0.1/file' does not begin with http:// or https://"},
        {"http://", "URL 'http://' is not a valid URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest req;
        Recorder rec;
        init_request(&req, &rec);
        EXPECT_EQ(http_get(c.url, NULL, &req), 0);
        std::vector<std::string> errors = error_texts(take_log());
        EXPECT_EQ(errors, std::vector<std::string>{c.line});
    }
}

TEST_F(HttpClientTest, TargetKeepsQueryAndDropsFragment)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/q/a.txt?x=1&y=a%20b#part").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/q/a.txt?x=1&y=a%20b");
}

TEST_F(HttpClientTest, UserInfoIsSentAsBasicAuthentication)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "");
    });
    struct Case {
        std::string userinfo;
        std::string credentials;
    } cases[] = {
        {"alice:s%40cret", "alice:s@cret"},
        {"bob", "bob:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userinfo);
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        std::string url = "http://" + c.userinfo + "@127.0.0.1:" + std::to_string(server.port()) + "/a";
        ASSERT_EQ(http_get(url.c_str(), NULL, &req), 1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(server.requests().back().headers["authorization"], "Basic " + base64(c.credentials));
    }
}

TEST_F(HttpClientTest, HeaderLinesAreSplitAndTrimmed)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return std::string("HTTP/1.1 200 OK\r\nX-Spaced : v\r\nPadded:   value  \r\n"
                           "Empty:\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, 200);
    std::vector<std::string> names = {"X-Spaced ", "Padded", "Empty", "Content-Length",
                                      "Connection"};
    std::vector<std::string> values = {"v", "value", "", "2", "close"};
    EXPECT_EQ(rec.header_names, names);
    EXPECT_EQ(rec.header_values, values);
    EXPECT_FALSE(rec.off_main_thread);
}

/* The transport refuses a head with a line that is not a header at all; the
 * request then fails like any broken response, and still completes once. */
TEST_F(HttpClientTest, HeaderLineWithoutColonFailsTheResponse)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return std::string("HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\nok");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.completions, 1);
}

TEST_F(HttpClientTest, StartFailuresDeliverNothingLater)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "");
    });
    write_native("present.bin", "x");
    struct Case {
        const char *name;
        HttpRequestKind kind;
        std::string url;
        const void *body;
    } cases[] = {
        {"ftp scheme", HTTP_REQUEST_GET, "ftp://127.0.0.1/file", NULL},
        {"not a URL", HTTP_REQUEST_GET, "no scheme here", NULL},
        {"unknown kind", 7, server.url("/"), NULL},
        {"negative kind", -1, server.url("/"), NULL},
        {"missing upload file", HTTP_REQUEST_PUT_FILE, server.url("/"), "absent.bin"},
        {"no upload path", HTTP_REQUEST_PUT_FILE, server.url("/"), NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        HttpRequest req;
        init_request(&req, &rec);
        req.status = 55; /* the start must reset it */
        EXPECT_EQ(http_start_request(c.kind, "GET", c.url.c_str(), NULL, c.body, 0, &req), 0);
        EXPECT_EQ(req.done, 1u);
        EXPECT_EQ(req.status, -1);
        EXPECT_EQ(req.request, nullptr);
        EXPECT_EQ(req.io_buffer, nullptr);
        EXPECT_EQ(req.upload_file, nullptr);
        pump_for(50);
        EXPECT_EQ(rec.completions, 0);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, NullArgumentsLeaveTheRecordAlone)
{
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    req.status = 55;
    EXPECT_EQ(http_get(NULL, NULL, &req), 0);
    EXPECT_EQ(req.status, 55);
    EXPECT_EQ(req.done, 0u);
    EXPECT_EQ(http_get("http://127.0.0.1/", NULL, NULL), 0);
    std::vector<CapturedLine> lines = take_log();
    EXPECT_TRUE(has_line(lines, "Bogus URL requested."));
    EXPECT_TRUE(has_line(lines, "callback struct is NULL."));
    EXPECT_FALSE(has_line(lines, "Starting HTTP"));
}

TEST_F(HttpClientTest, PumpAndShutdownWithoutSessionDoNothing)
{
    http_pump();
    http_shutdown();
    http_shutdown();
    EXPECT_EQ(http_session, nullptr);
    EXPECT_EQ(http_event_queue, nullptr);
}

TEST_F(HttpClientTest, OneQueueServesEveryRequest)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "x");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    EXPECT_EQ(http_get("ftp://127.0.0.1/", NULL, &req), 0);
    ThreadStreamQueue *queue = http_event_queue;
    ASSERT_NE(queue, nullptr);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
        ASSERT_TRUE(pump_until_done(&req));
        EXPECT_EQ(http_event_queue, queue);
    }
    EXPECT_EQ(rec.completions, 3);
}

TEST_F(HttpClientTest, ShutdownEndsARequestInFlight)
{
    /* The answer waits until the server stops (a minute at most): a
     * shutdown that waited for it would see it come. */
    std::atomic<bool> answered(false);
    TestHttpServer server([&](const ReceivedRequest &, TestHttpServer &s) {
        for (int i = 0; i < 6000 && !s.stopping(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered = true;
        return TestHttpServer::response(200, "late");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    ASSERT_EQ(http_get(server.url("/slow").c_str(), NULL, &req), 1);
    /* In flight: the server has the request and holds its answer. */
    for (int i = 0; i < 12000 && server.requests().empty(); i++) {
        http_pump();
        SDL_Delay(5);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    http_shutdown();
    EXPECT_FALSE(answered.load()) << "the shutdown waited for the answer";
    EXPECT_EQ(http_session, nullptr);
    EXPECT_EQ(http_event_queue, nullptr);
    /* Ended by the shutdown: completed, and as a failure. */
    EXPECT_EQ(rec.completions, 1);
    EXPECT_EQ(req.done, 1u);
    EXPECT_EQ(req.status, -1);
}

/* SDL's allocator, made to fail on every thread but the main one. */
std::thread::id alloc_main_thread;
std::atomic<bool> alloc_fail_off_main{false};
SDL_malloc_func real_malloc;
SDL_calloc_func real_calloc;
SDL_realloc_func real_realloc;
SDL_free_func real_free;

bool alloc_should_fail()
{
    return alloc_fail_off_main && std::this_thread::get_id() != alloc_main_thread;
}
void *failing_malloc(size_t n) { return alloc_should_fail() ? NULL : real_malloc(n); }
void *failing_calloc(size_t n, size_t m) { return alloc_should_fail() ? NULL : real_calloc(n, m); }
void *failing_realloc(void *p, size_t n) { return alloc_should_fail() ? NULL : real_realloc(p, n); }
void passing_free(void *p) { real_free(p); }

class HttpClientOutOfMemoryTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        alloc_main_thread = std::this_thread::get_id();
        SDL_GetMemoryFunctions(&real_malloc, &real_calloc, &real_realloc, &real_free);
        SDL_SetMemoryFunctions(failing_malloc, failing_calloc, failing_realloc, passing_free);
        /* Empty the pool so the worker has to allocate for every message. */
        for (int i = 0; i < 4000; i++)
            held.push_back(threadstream_buffer_get());
    }
    void TearDown() override
    {
        alloc_fail_off_main = false;
        http_shutdown();
        for (ThreadStreamBuffer *b : held)
            threadstream_buffer_release(b);
        SDL_SetMemoryFunctions(real_malloc, real_calloc, real_realloc, real_free);
        HttpClientTest::TearDown();
    }
    /* Gives back n buffers, so that exactly n are in the pool. */
    void leave_in_pool(int n)
    {
        for (int i = 0; i < n; i++) {
            threadstream_buffer_release(held.back());
            held.pop_back();
        }
    }
    bool wait_for_queued(int n)
    {
        for (int i = 0; i < 1000; i++) {
            if (http_event_queue && SDL_AtomicGet(&http_event_queue->count) >= n)
                return true;
            SDL_Delay(5);
        }
        return false;
    }
    std::vector<ThreadStreamBuffer *> held;
};

TEST_F(HttpClientOutOfMemoryTest, RequestStillCompletesWhenNoMessageCanBeBuilt)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, std::string(20000, 'z'));
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    alloc_fail_off_main = true;
    ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.completions, 1);
    EXPECT_TRUE(rec.blocks.empty());
}

TEST_F(HttpClientOutOfMemoryTest, QueuedSuccessStatusCannotOverrideFailure)
{
    TestHttpServer server([](const ReceivedRequest &, TestHttpServer &) {
        return TestHttpServer::response(200, "body");
    });
    Recorder rec;
    HttpRequest req;
    init_request(&req, &rec);
    /* One buffer for the start's completion message, one for the status:
     * every later message, the failure included, cannot be built. */
    leave_in_pool(2);
    alloc_fail_off_main = true;
    ASSERT_EQ(http_get(server.url("/").c_str(), NULL, &req), 1);
    ASSERT_TRUE(wait_for_queued(2)); /* the status 200 and the completion */
    ASSERT_TRUE(pump_until_done(&req));
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(rec.completions, 1);
}

TEST(HttpTransportUrl, SplitsTheParts)
{
    struct Case {
        const char *url;
        HttpTransportScheme scheme;
        const char *host;
        unsigned port;
        const char *user;
        const char *password;
        const char *path;
        const char *extra;
    } cases[] = {
        {"http://example.com", HTTP_TRANSPORT_SCHEME_HTTP, "example.com", 80, "", "", "/", ""},
        {"https://h.example:8443/a/b?q=1#f", HTTP_TRANSPORT_SCHEME_HTTPS, "h.example", 8443, "",
         "", "/a/b", "?q=1#f"},
        {"HTTPS://u:p%3Aw@host/", HTTP_TRANSPORT_SCHEME_HTTPS, "host", 443, "u", "p:w", "/", ""},
        {"http://[::1]:81/x", HTTP_TRANSPORT_SCHEME_HTTP, "[::1]", 81, "", "", "/x", ""},
        {"ftp://host/f", HTTP_TRANSPORT_SCHEME_OTHER, "host", 21, "", "", "/f", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        size_t n = strlen(c.url) + 1;
        std::vector<std::vector<char>> buffers(6, std::vector<char>(n));
        HttpTransportUrl parts;
        parts.scheme_name = buffers[0].data();
        parts.host = buffers[1].data();
        parts.user = buffers[2].data();
        parts.password = buffers[3].data();
        parts.path = buffers[4].data();
        parts.extra = buffers[5].data();
        ASSERT_EQ(http_transport_crack_url(c.url, &parts), 1);
        EXPECT_EQ(parts.scheme, c.scheme);
        EXPECT_STREQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_STREQ(parts.user, c.user);
        EXPECT_STREQ(parts.password, c.password);
        EXPECT_STREQ(parts.path, c.path);
        EXPECT_STREQ(parts.extra, c.extra);
    }
}

} // namespace
