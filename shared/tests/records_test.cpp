/*
 * Tests the small records that messages are built from: permission levels, client types, window
 * descriptions and session settings. Enumerations are checked for their JSON and Debug spellings,
 * and records are written to exact JSON texts and read back. Tables of altered texts then check
 * which inputs the readers refuse and with what message.
 */
#include "velarin/shared/records.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

TEST(PermissionLevel, SpellingsDebugNamesAndOrder) {
  struct Row {
    PermissionLevel level;
    const char* json;
    const char* debug;
  };
  const Row rows[] = {
      {PermissionLevel::Hidden, "hidden", "Hidden"},
      {PermissionLevel::Observe, "observe", "Observe"},
      {PermissionLevel::MixControl, "mix_control", "MixControl"},
      {PermissionLevel::Interact, "interact", "Interact"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.level), row.json);
    EXPECT_EQ(debug(row.level), row.debug);
    EXPECT_EQ(parse_permission_level(row.json).value(), row.level);
    EXPECT_FALSE(parse_permission_level(row.debug)) << "the Debug spelling is not a JSON spelling";
  }
  // The levels can be compared with less-than, so a new or moved level has to keep this order.
  EXPECT_LT(PermissionLevel::Hidden, PermissionLevel::Observe);
  EXPECT_LT(PermissionLevel::Observe, PermissionLevel::MixControl);
  EXPECT_LT(PermissionLevel::MixControl, PermissionLevel::Interact);
  EXPECT_EQ(parse_permission_level("view").message(),
            "unknown permission level \"view\", expected one of: hidden, observe, mix_control, interact");
}

TEST(ClientType, Spellings) {
  EXPECT_EQ(to_string(ClientType::Host), "host");
  EXPECT_EQ(to_string(ClientType::Remote), "remote");
  EXPECT_EQ(debug(ClientType::Remote), "Remote");
  EXPECT_EQ(parse_client_type("remote").value(), ClientType::Remote);
  // Spelling is case-sensitive: the name with a capital is refused.
  EXPECT_FALSE(parse_client_type("Host"));
}

// One text serves both as the expected output and as the input, so writer and reader are held to
// the same form.
constexpr const char* kWindowJson =
    R"({"window_id":42,"pid":1234,"title":"Mix","app_name":"Studio","permission":"mix_control","width":800,"height":600})";

TEST(WindowInfo, WrittenInDeclarationOrderAndReadBack) {
  WindowInfo w{42, 1234, "Mix", "Studio", PermissionLevel::MixControl, 800, 600};
  EXPECT_EQ(to_json(w), kWindowJson);
  EXPECT_EQ(parse_window_info(kWindowJson).value(), w);
  EXPECT_EQ(
      debug(w),
      "WindowInfo { window_id: 42, pid: 1234, title: \"Mix\", app_name: \"Studio\", permission: MixControl, "
      "width: 800, height: 600 }");
}

TEST(WindowInfo, Reading) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Integer fields are tested at their edges: 18446744073709551615 fits the 64-bit window id, and
  // 4294967295 is the largest width while 4294967296 is refused. A number written with a fraction
  // is no integer, even 1.0. A single unknown key is dropped, but a repeated one is an error
  // whether it is known or not, and also when both values are equal, as with pid 2 given twice.
  // Null does not stand for a missing value in a required field.
  const Case cases[] = {
      {"keys in any order, unknown key dropped",
       R"({"height":1,"extra":[1,{"a":2}],"width":2,"permission":"observe","app_name":"a","title":"t","pid":0,"window_id":18446744073709551615})",
       nullptr},
      {"Debug spelling of the level",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"MixControl","width":3,"height":4})",
       "permission: unknown permission level \"MixControl\", expected one of: hidden, observe, mix_control, "
       "interact"},
      {"missing height",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3})",
       "missing field \"height\""},
      {"negative pid",
       R"({"window_id":1,"pid":-1,"title":"t","app_name":"a","permission":"observe","width":3,"height":4})",
       "pid: -1 is out of range for an unsigned 32-bit integer"},
      {"width above 32 bits",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":4294967296,"height":4})",
       "width: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"largest width",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":4294967295,"height":4})",
       nullptr},
      {"fractional id",
       R"({"window_id":1.5,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3,"height":4})",
       "window_id: expected an unsigned 64-bit integer, got 1.5"},
      {"integral value written as a fraction",
       R"({"window_id":1.0,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3,"height":4})",
       "window_id: expected an unsigned 64-bit integer, got 1.0"},
      {"title is not a string",
       R"({"window_id":1,"pid":2,"title":7,"app_name":"a","permission":"observe","width":3,"height":4})",
       "title: expected a string, got integer"},
      {"null for a required key",
       R"({"window_id":1,"pid":2,"title":null,"app_name":"a","permission":"observe","width":3,"height":4})",
       "title: expected a string, got null"},
      {"repeated key",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3,"height":4,"pid":2})",
       "repeated key \"pid\""},
      {"repeated unknown key",
       R"({"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3,"height":4,"x":1,"x":1})",
       "repeated key \"x\""},
  };
  for (const auto& c : cases) {
    auto w = parse_window_info(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(w) << c.name << ": " << (w ? "" : w.message());
    } else {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.message(), c.error) << c.name;
    }
  }
}

TEST(WindowInfo, TextThatIsNotUtf8IsStillWrittenAsValidJson) {
  // The byte 0xFF cannot occur in UTF-8, and the strict parser refuses such text. The writer
  // therefore has to replace it, or its own output could not be read back.
  WindowInfo w{1, 2, "bad \xff byte", "a", PermissionLevel::Observe, 3, 4};
  auto text = to_json(w);
  auto back = parse_window_info(text);
  ASSERT_TRUE(back) << back.message();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The original byte is lost, so
  // this title does not round-trip.
  EXPECT_EQ(back->title, "bad \xEF\xBF\xBD byte");
}

TEST(SessionConfig, AbsentOptionalsWrittenAsNullBeforeMaxClients) {
  // Both optional fields keep their place in the text when empty, so the set of keys is the same
  // with or without a password.
  SessionConfig c{std::nullopt, std::nullopt, 8, 3600};
  EXPECT_EQ(to_json(c), R"({"name":null,"password_hash":null,"max_clients":8,"timeout_secs":3600})");
  EXPECT_EQ(debug(c),
            "SessionConfig { name: None, password_hash: None, max_clients: 8, timeout_secs: 3600 }");
  // The quotes inside the name have to be escaped in the JSON and again in the Debug text, where
  // the value also sits inside Some.
  SessionConfig named{"jam \"night\"", "h", 2, 60};
  EXPECT_EQ(parse_session_config(to_json(named)).value(), named);
  EXPECT_EQ(debug(named),
            "SessionConfig { name: Some(\"jam \\\"night\\\"\"), password_hash: Some(\"h\"), max_clients: 2, "
            "timeout_secs: 60 }");
}

TEST(SessionConfig, OptionalKeysMayBeMissingOrNull) {
  // One optional key is given as null and the other is missing; both must read as empty.
  auto c = parse_session_config(R"({"max_clients":1,"timeout_secs":2,"name":null})");
  ASSERT_TRUE(c) << c.message();
  EXPECT_FALSE(c->name);
  EXPECT_FALSE(c->password_hash);
  EXPECT_EQ(parse_session_config(R"({"max_clients":1,"timeout_secs":-2})").message(),
            "timeout_secs: -2 is out of range for an unsigned 64-bit integer");
  // Being optional excuses a missing or null name, not one of the wrong type.
  EXPECT_EQ(parse_session_config(R"({"max_clients":1,"timeout_secs":2,"name":5})").message(),
            "name: expected a string, got integer");
}

}  // namespace
}  // namespace velarin
