/*
 * Checks the JSON helpers around rapidjson documents. Compact and pretty printing keep members in
 * insertion order, and pretty printing indents by four spaces. parse_document parses a mutable
 * buffer in place and maps any syntax error to a generic invalid_argument code.
 */
#include "kvn/json/document.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(JsonText, CompactAndPretty)
{
    rapidjson::Document doc;
    doc.SetObject();
    auto & a = doc.GetAllocator();
    rapidjson::Value inner(rapidjson::kObjectType);
    inner.AddMember("b", true, a);
    inner.AddMember("s", "x\"y", a);
    doc.AddMember("a", 1, a);
    doc.AddMember("n", inner, a);
    doc.AddMember("l", rapidjson::Value(rapidjson::kArrayType).PushBack(2, a).PushBack(3.5, a), a);

    EXPECT_EQ(kvn::json::document_to_string(doc), R"({"a":1,"n":{"b":true,"s":"x\"y"},"l":[2,3.5]})");
    EXPECT_EQ(kvn::json::document_to_pretty_string(doc),
              "{\n"
              "    \"a\": 1,\n"
              "    \"n\": {\n"
              "        \"b\": true,\n"
              "        \"s\": \"x\\\"y\"\n"
              "    },\n"
              "    \"l\": [\n"
              "        2,\n"
              "        3.5\n"
              "    ]\n"
              "}");

    rapidjson::Document one;
    one.SetObject();
    one.AddMember("listen_on", "127.0.0.1:8080", one.GetAllocator());
    EXPECT_EQ(kvn::json::document_to_pretty_string(one), "{\n    \"listen_on\": \"127.0.0.1:8080\"\n}");
}

TEST(JsonText, LongDocumentsGrowTheBuffer)
{
    rapidjson::Document doc;
    doc.SetArray();
    // Two thousand numbers make a text far longer than the cases above; checking both ends shows
    // nothing was cut off.
    for (int i = 0; i < 2000; ++i) doc.PushBack(i, doc.GetAllocator());
    const std::string text = kvn::json::document_to_string(doc);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.substr(text.size() - 6), ",1999]");
}

TEST(JsonParse, InPlace)
{
    char text[] = R"({"name": "node-1", "port": 2836})";
    // The document allocates from this pool, so the pool must outlive doc.
    rapidjson::MemoryPoolAllocator<> pool(65536);
    rapidjson::Document doc(&pool);
    // The parse writes into the buffer, which is why it is a mutable array and must outlive doc.
    ASSERT_FALSE(kvn::json::parse_document(text, doc));
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["name"].GetString(), "node-1");
    EXPECT_EQ(doc["port"].GetInt(), 2836);
    // Strings point into the text itself.
    const char * s = doc["name"].GetString();
    EXPECT_GE(s, text);
    EXPECT_LT(s, text + sizeof text);
}

TEST(JsonParse, SyntaxErrorsAreInvalidArgument)
{
    // Empty input, a trailing comma and trailing content after a complete value are all refused.
    for (const char * bad : {"{\"a\":", "", "{\"a\" 1}", "[1,]", "{} {}"})
    {
        std::string text(bad);
        rapidjson::Document doc;
        const kvn::error_code ec = kvn::json::parse_document(text.data(), doc);
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << bad;
        EXPECT_EQ(ec.category(), boost::system::generic_category()) << bad;
    }
    std::string truncated = "{\"a\":";
    rapidjson::Document doc;
    (void)kvn::json::parse_document(truncated.data(), doc);
    // After truncated input, the error offset equals the text length, five here, where more input
    // was expected.
    EXPECT_EQ(doc.GetErrorOffset(), truncated.size());
}

} // namespace
