// Shellspec documents: word splitting, placeholders, entries and YAML.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "support.hpp"
#include "velmor/shellspec.hpp"

namespace zov::velmor {
namespace {

using Words = std::vector<std::string>;

// /bin/sh's own words for a text with no expansions.
Words sh_words(const std::string& text) {
  // The text is wrapped in single quotes so that the outer shell hands it on untouched as $1. A
  // quote inside it is closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The eval makes sh read the text a second time, now as the words of a set command, so its
  // quotes, backslashes and comments take effect. Each resulting argument is printed with a byte
  // of octal 036 after it, which keeps empty words and words holding blanks or line feeds apart. A
  // text without words leaves no arguments, because "set --" also clears $1.
  const std::string out =
      test::run_capture("/bin/sh -c 'eval \"set -- $1\"; for a; do printf \"%s\\036\" \"$a\"; done' sh " + quoted);
  Words words;
  std::string word;
  for (char c : out) {
    // A word is stored when its end byte arrives, not when its first character does, so "" yields
    // one empty word while no output at all yields no words.
    if (c == '\036') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

TEST(ShellWords, MatchPosixShell) {
  // The texts must hold nothing that sh would expand, or the two sides would differ for another
  // reason: the dollar signs here are single-quoted or escaped. A bare line feed is absent too,
  // since it would end the set command; an escaped one is a line continuation and may stay.
  const std::vector<std::string> texts = {
      "a b  c",
      "one \"two three\" four",
      "mid\"dle quoted\"word",
      "a \"\" b",
      "word \"\"",
      "x # comment here",
      "x#not-comment y",
      "# only a comment",
      "'single \"keeps\" $all \\ chars'",
      "\"dq \\\" \\$ \\\\ \\` \\n kept\"",
      "back\\ slash\\'s",
      "cont\\\ninued",
      "a\\\n b",
      "\"line\\\ncontinued\"",
      "'a'\"b\"c",
      "''",
      "   ",
      "",
      "tab\\\tin",
      "x\r y",
  };
  for (const auto& text : texts) {
    auto words = split_shell_words(text);
    ASSERT_TRUE(words) << text;
    EXPECT_EQ(*words, sh_words(text)) << "[" << text << "]";
  }
}

TEST(ShellWords, LineFeedsAreBlanks) {
  // These expectations are written out instead of asked from sh, where an unquoted line feed
  // separates commands. Here it separates words like a blank does.
  EXPECT_EQ(split_shell_words("  lead\ttab\nnewline  "), (Words{"lead", "tab", "newline"}));
  // A comment runs only to the line feed, so "b" on the next line is a word again.
  EXPECT_EQ(split_shell_words("a # note\nb"), (Words{"a", "b"}));
}

TEST(ShellWords, BrokenQuoting) {
  // Each text ends inside a quote or right after a backslash with nothing left to escape. The last
  // one starts with a good word, which shows that the whole split fails and no partial list is
  // returned.
  for (const auto* text : {"'open", "\"open", "end\\", "\"inside\\", "ok 'then broken"})
    EXPECT_FALSE(split_shell_words(text)) << text;
}

ShellspecContext context() {
  ShellspecContext c;
  // HOME is in both maps with different values, so a result tells which map answered. The value of
  // "nested" looks like a placeholder itself, and that of "q" carries quote characters.
  c.ctx = {{"HOME", "ctx-home"}, {"name", "app"}, {"nested", "${name}"}, {"words", "two words"}, {"q", "'a b'"}};
  c.env = {{"HOME", "env-home"}, {"ONLY_ENV", "e"}};
  return c;
}

TEST(Shellspec, PlaceholderTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A bare name is looked up in ctx first and then in env, so HOME gives ctx-home and ONLY_ENV
  // gives e. Blanks around the whole name are trimmed, a no-break space included, but not those
  // after "env:". The prefix is case-sensitive and unknown names become empty text. An unclosed
  // placeholder stays as written. Values are not scanned again: "nested" yields the literal
  // ${name}.
  const std::vector<Case> cases = {
      {"${HOME}", "ctx-home"},
      {"${env:HOME}", "env-home"},
      {"${env: HOME}", ""},
      {"${ctx:HOME}", "ctx-home"},
      {"${ONLY_ENV}", "e"},
      {"${ENV:HOME}", ""},
      {"${}", ""},
      {"${missing}", ""},
      {"a${name}b${name}c", "aappbappc"},
      {"${name}${name}", "appapp"},
      {"open ${name", "open ${name"},
      {"${nested}", "${name}"},
      {"${ \tname\u00a0}", "app"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) {
    FreePortSlot slot;
    auto expanded = expand_shellspec_placeholders(Json(c.text), context(), slot);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(*expanded, c.expected) << c.text;
  }
}

TEST(Shellspec, ShellspecDirIsTheDocumentsFolderUnlessTheContextNamesIt) {
  ShellspecContext c = context();
  c.document_dir = "/opt/specs";
  FreePortSlot slot;
  // The document's folder answers for this name only as long as ctx has no entry of that name.
  EXPECT_EQ(*expand_shellspec_placeholders(Json("${shellspec_dir}/hooks"), c, slot), "/opt/specs/hooks");
  // A fresh context has no document folder, so the placeholder becomes empty like an unknown name.
  EXPECT_EQ(*expand_shellspec_placeholders(Json("${shellspec_dir}"), context(), slot), "");
  c.ctx["shellspec_dir"] = "given";
  EXPECT_EQ(*expand_shellspec_placeholders(Json("${shellspec_dir}"), c, slot), "given");
}

TEST(Shellspec, FreePortIsOnePerPass) {
  // The port is asked for three times: in an argument array, in an env value with blanks around
  // the name, and in a command string. All three must receive the same number.
  const Json doc = Json::parse(R"({"shells":{
    "a":{"command":["x","${free_port}"],"env":{"P":"${ free_port }"}},
    "b":{"command":"y ${free_port}"}}})");
  auto entries = prepare_shellspec_apply(doc, {});
  ASSERT_TRUE(entries) << entries.error().report();
  ASSERT_EQ(entries->size(), 2u);
  const std::string port = (*entries)[0].command[1];
  EXPECT_GT(std::stoi(port), 1024);
  // Below the kernel's ephemeral range, which listeners bound to port 0 and outgoing connections
  // draw from while the shell is still starting.
  unsigned ephemeral_start = 0;
  // The file holds two numbers, such as "32768 60999", and only the first is read. If it can't be
  // read the variable stays 0 and the next check fails, as no unsigned number is below it.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_start;
  EXPECT_LT(std::stoul(port), ephemeral_start);
  // Held from a bind without SO_REUSEADDR (another reservation), free for a server's listener.
  auto listens = [&](bool reuse) {
    // Each probe opens a socket of its own and closes it before returning, so one probe can't
    // occupy the port for the next.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listen call matters: Linux lets two sockets that both set SO_REUSEADDR bind one port,
    // but only while neither of them is listening.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  };
  // The reservation must still be in force here, after prepare_shellspec_apply has returned.
  EXPECT_FALSE(listens(false));
  EXPECT_TRUE(listens(true));
  EXPECT_EQ((*entries)[0].env.at("P"), port);
  EXPECT_EQ((*entries)[1].command[1], port);
  // An expansion leaves the port it took in the slot handed to it. That is how several
  // placeholders expanded with one slot come to share a port.
  FreePortSlot first, second;
  auto one = expand_shellspec_placeholders(Json("${free_port}"), {}, first);
  auto two = expand_shellspec_placeholders(Json("${free_port}"), {}, second);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(first.port.has_value(), true);
  EXPECT_EQ(second.port.has_value(), true);
}

TEST(Shellspec, PlaceholderValuesAreSubstitutedAfterSplitting) {
  // A value holding blanks or quotes stays inside its word; the argument list keeps its shape.
  const Json doc = Json::parse(R"({"shells":{"s":{"command":"run --name=${words} ${q} last"}}})");
  auto entry = parse_shellspec_with_context(doc, "s", context());
  ASSERT_TRUE(entry) << entry.error().report();
  // The command is split first, giving four words, and the values go in afterwards. The blank in
  // "two words" therefore makes no fifth word, and the quotes in 'a b' stay as characters.
  EXPECT_EQ(entry->command, (Words{"run", "--name=two words", "'a b'", "last"}));
  auto empty = parse_shellspec_with_context(Json::parse(R"({"shells":{"s":{"command":"a ${missing} b"}}})"), "s", {});
  ASSERT_TRUE(empty);
  // A placeholder with no value still holds its place as an empty argument, so "b" remains the
  // third word.
  EXPECT_EQ(empty->command, (Words{"a", "", "b"}));
  auto array = parse_shellspec_with_context(Json::parse(R"({"shells":{"s":{"command":["x","${words}"]}}})"), "s",
                                            context());
  ASSERT_TRUE(array);
  EXPECT_EQ(array->command, (Words{"x", "two words"}));
  // Member names are not expanded; their values are.
  auto named = parse_shellspec_with_context(
      Json::parse(R"({"shells":{"s":{"command":["x"],"env":{"${name}":"${name}"},"ui":{"${name}":"${name}"}}}})"), "s",
      context());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->env, (EnvMap{{"${name}", "app"}}));
  EXPECT_EQ(named->ui, Json::parse(R"({"${name}":"app"})"));
}

TEST(Shellspec, PlaceholdersInCommandStringsAreOpaqueToSplitting) {
  // Placeholders are found in the document's own text before it is split; each is one run of
  // ordinary characters there, so neither its name nor its value can touch quoting or word breaks.
  ShellspecContext ctx = context();
  // merge adds only keys that the map doesn't have yet; these three are new, so the values from
  // context() stay as they were.
  ctx.ctx.merge(std::map<std::string, std::string>{{"quote", "'"}, {"hash", "#c"}, {"empty", ""}});
  struct Case {
    std::string command;
    std::optional<Words> words;  // none: the invalid-quoting error
  };
  // The placeholder acts as one ordinary character. A backslash before it is dropped outside
  // quotes, giving aapp, and kept inside double quotes, giving \app. In '${a' b}' the name is "a'
  // b", unknown, so the quotes hold one empty word. A quote that comes from a value can't pair
  // with one in the document, which then stays open and is an error. In the comment case, the lone
  // quote is skipped up to the line feed.
  const std::vector<Case> cases = {
      {"run ${ name }", Words{"run", "app"}},
      {"run ${name}x${ name\t}", Words{"run", "appxapp"}},
      {"a ${words} b", Words{"a", "two words", "b"}},
      {"a ${q}", Words{"a", "'a b'"}},
      {"echo ${quote}", Words{"echo", "'"}},
      {"echo ${quote}abc'", std::nullopt},
      {"echo '${quote}'", Words{"echo", "'"}},
      {"echo \"${words}\"", Words{"echo", "two words"}},
      {"a ${hash} b", Words{"a", "#c", "b"}},
      {"a ${empty} b", Words{"a", "", "b"}},
      {"a\\${name}", Words{"aapp"}},
      {"\"\\${name}\"", Words{"\\app"}},
      {"'${a' b}'", Words{""}},
      {"x # ${name} 'y\nz", Words{"x", "z"}},
      {"open ${name", Words{"open", "${name"}},
      {"it's ${name}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each inner pair of a string and a value becomes an object member, so this builds
    // {"shells":{"s":{"command":...}}} without any escaping of the command text.
    const Json doc = {{"shells", {{"s", {{"command", c.command}}}}}};
    auto entry = parse_shellspec_with_context(doc, "s", ctx);
    if (!c.words) {
      ASSERT_FALSE(entry) << c.command;
      EXPECT_EQ(entry.error().message(), "shellspec 's' command string has invalid quoting") << c.command;
      continue;
    }
    ASSERT_TRUE(entry) << c.command << ": " << entry.error().report();
    EXPECT_EQ(entry->command, *c.words) << c.command;
    // The apply path splits the same way.
    auto applied = prepare_shellspec_apply(doc, ctx);
    ASSERT_TRUE(applied) << c.command;
    EXPECT_EQ(applied->front().command, *c.words) << c.command;
  }
  // Blanks around the name are trimmed: both placeholders name the pass's one free port.
  auto ports = parse_shellspec_with_context(Json::parse(R"({"shells":{"s":{"command":"${ free_port } ${free_port}"}}})"),
                                            "s", {});
  ASSERT_TRUE(ports) << ports.error().report();
  // The size is checked before the indexing below. Without trimming, the blanks in the first
  // placeholder could also have shown up as a different name.
  ASSERT_EQ(ports->command.size(), 2u);
  EXPECT_GT(std::stoi(ports->command[0]), 0);
  EXPECT_EQ(ports->command[0], ports->command[1]);
}

TEST(Shellspec, EntryErrors) {
  struct Case {
    std::string doc;
    std::string key;
    std::string error;
  };
  // The entry's own id, when it has one, is used in messages instead of its key: "real", not "s".
  // An absent command is "required" while a null one has the wrong type, and a null readiness is
  // likewise an error, not an absent field. A command of blanks or of a comment alone splits into
  // no words and counts as empty.
  const std::vector<Case> cases = {
      {R"({})", "s", "shellspec document missing shells object"},
      {R"({"shells":[]})", "s", "shellspec document missing shells object"},
      {R"({"shells":{}})", "s", "shellspec id 's' not found"},
      {R"({"shells":{"s":"text"}})", "s", "shellspec id 's' not found"},
      {R"({"shells":{"s":{"id":"real"}}})", "s", "shellspec 'real' command is required"},
      {R"({"shells":{"s":{"command":"   "}}})", "s", "shellspec 's' command cannot be empty"},
      {R"({"shells":{"s":{"command":"# only"}}})", "s", "shellspec 's' command cannot be empty"},
      {R"({"shells":{"s":{"command":"it's"}}})", "s", "shellspec 's' command string has invalid quoting"},
      {R"({"shells":{"s":{"command":"end\\"}}})", "s", "shellspec 's' command string has invalid quoting"},
      {R"({"shells":{"s":{"command":[]}}})", "s", "shellspec 's' command cannot be empty"},
      {R"({"shells":{"s":{"command":["a",1]}}})", "s", "shellspec 's' command array must contain only strings"},
      {R"({"shells":{"s":{"command":null}}})", "s", "shellspec 's' command must be a string or string array"},
      {R"({"shells":{"s":{"command":["a"],"readiness":null}}})", "s", "shellspec 's' readiness must be an object"},
      {R"({"shells":{"s":{"command":["a"],"readiness":{}}}})", "s", "shellspec 's' readiness.type is required"},
      {R"({"shells":{"s":{"command":["a"],"readiness":{"type":""}}}})", "s", "shellspec 's' readiness.type is required"},
      {R"({"shells":{"s":{"command":["a"],"log_codecs":[]}}})", "s", "log_codecs must be a mapping"},
      {R"({"shells":{"s":{"command":["a"],"log_codecs":{"stdin":"text"}}}})", "s",
       "log_codecs keys must be stdout or stderr"},
      {R"({"shells":{"s":{"command":["a"],"log_codecs":{"stdout":"JSON"}}}})", "s",
       "log codec must be text, json, or messagepack"},
  };
  for (const auto& c : cases) {
    auto entry = parse_shellspec_document(Json::parse(c.doc), c.key);
    ASSERT_FALSE(entry) << c.doc;
    EXPECT_EQ(entry.error().message(), c.error) << c.doc;
  }
}

TEST(Shellspec, EntryFieldsAndDefaults) {
  // Most values here have an unusual type or form, to show which are converted, which are dropped
  // and which fall back to a default.
  auto entry = parse_shellspec_document(Json::parse(R"({"shells":{"k":{
      "command":["", "x"], "backend":"PTY", "cwd":"", "autostart":"no", "pty_mode":"",
      "env":{"N":1,"B":true,"Z":null,"O":{"a":1}}, "subgroups":["a",1,"b"],
      "readiness":{"type":"tcp_port","timeout":"2.5","port":"+8080","host":""},
      "log_codecs":{"stdout":"json"}}}})"),
                                        "k");
  ASSERT_TRUE(entry) << entry.error().report();
  EXPECT_EQ(entry->id, "k");
  EXPECT_EQ(entry->backend, "pty");
  EXPECT_EQ(entry->command, (Words{"", "x"}));
  // An empty cwd counts as not given, whereas an empty pty_mode or readiness host is kept as empty
  // text.
  EXPECT_FALSE(entry->cwd);
  // The string "no" is not a boolean, so it doesn't switch autostart off and the default of true
  // holds.
  EXPECT_TRUE(entry->autostart);
  EXPECT_EQ(entry->pty_mode, "");
  // Values that are not strings become their compact JSON text, so null turns into the word "null"
  // and doesn't remove the variable.
  EXPECT_EQ(entry->env, (EnvMap{{"N", "1"}, {"B", "true"}, {"Z", "null"}, {"O", R"({"a":1})"}}));
  // The number among the subgroups is skipped without an error.
  EXPECT_EQ(entry->subgroups, (Words{"a", "b"}));
  ASSERT_TRUE(entry->readiness);
  EXPECT_EQ(entry->readiness->timeout, 2.5);
  EXPECT_EQ(entry->readiness->port, 8080);
  EXPECT_EQ(entry->readiness->host, "");
  EXPECT_EQ(entry->log_codecs, Json::parse(R"({"stdout":"json"})"));

  auto defaults = parse_shellspec_document(
      Json::parse(R"({"shells":{"k":{"id":"other","command":"x","backend":5,"host":1,"readiness":{"type":"t","timeout":" 1","host":3}}}})"),
      "k");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->id, "other");
  EXPECT_EQ(defaults->backend, "proc");
  EXPECT_EQ(defaults->pty_mode, "raw");
  EXPECT_EQ(defaults->readiness->timeout, 30.0);
  EXPECT_EQ(defaults->readiness->host, "127.0.0.1");
  EXPECT_EQ(defaults->log_codecs, Json::object());
}

TEST(Shellspec, PortValues) {
  struct Case {
    Json value;
    std::optional<std::uint16_t> port;
  };
  // Whole numbers from 0 to 65535 pass, also as decimal text with a plus sign or blanks around it.
  // 65536 is refused, not wrapped to 0, and 80.0 is refused because it is a floating-point value
  // in JSON.
  const std::vector<Case> cases = {
      {8080, 8080}, {0, 0}, {65535, 65535}, {65536, std::nullopt}, {-1, std::nullopt}, {80.0, std::nullopt},
      {"+42", 42},  {" 42 ", 42}, {"-42", std::nullopt}, {"65536", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"4x", std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u16_value(&c.value), c.port) << c.value.dump();
  // A null pointer is allowed and gives no port.
  EXPECT_EQ(parse_u16_value(nullptr), std::nullopt);
}

TEST(Shellspec, ApplyOrderIsByKey) {
  // The document names "b" first, yet the entries come back sorted by key.
  auto entries = prepare_shellspec_apply(Json::parse(R"({"shells":{"b":{"command":"b"},"a":{"command":"a"}}})"), {});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "a");
  EXPECT_EQ((*entries)[1].id, "b");
  // An empty shells object is a valid document with nothing to apply; it becomes an error only
  // when one id is asked for by name.
  auto none = prepare_shellspec_apply(Json::parse(R"({"shells":{}})"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Shellspec, YamlDocuments) {
  auto doc = shellspec_yaml_to_json(R"(
shells:
  app-worker:
    backend: pipe
    command: ["python3", "-m", "app", "${ctx:port}"]
    autostart: true
    env:
      QUOTED: "true"
      PLAIN: 1
      EMPTY:
    readiness: {type: tcp_port, port: 8080, timeout: 1.5}
)");
  ASSERT_TRUE(doc) << doc.error().report();
  const Json& shell = (*doc)["shells"]["app-worker"];
  // Quoting decides the type: "true" in quotes stays a string, while the plain 1 and true become a
  // number and a boolean. A key without a value becomes null.
  EXPECT_EQ(shell["env"]["QUOTED"], "true");
  EXPECT_EQ(shell["env"]["PLAIN"], 1);
  EXPECT_TRUE(shell["env"]["EMPTY"].is_null());
  EXPECT_EQ(shell["autostart"], true);
  EXPECT_EQ(shell["readiness"]["timeout"], 1.5);
  ShellspecContext ctx;
  ctx.ctx["port"] = "9000";
  auto entry = parse_shellspec_with_context(*doc, "app-worker", ctx);
  ASSERT_TRUE(entry);
  // The converted document goes through the same expansion as a JSON one, so ${ctx:port} turns
  // into the text 9000.
  EXPECT_EQ(entry->command.back(), "9000");
  EXPECT_FALSE(shellspec_yaml_to_json("a: [unclosed"));
  // Aliases cannot blow a small file up into a huge tree.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Every line lists the line before it ten times. "a" has 10 items, "b" stands for 100 and "k"
  // for 10^11, all from about half a kilobyte of text, so the node count has to be limited while
  // the aliases are being expanded.
  for (char c = 'b'; c <= 'k'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  auto refused = shellspec_yaml_to_json(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shellspec YAML has too many nodes");
}

TEST(Shellspec, TimeoutTexts) {
  struct Case {
    std::string text;
    double seconds;  // NaN expected when nan
  };
  // Decimal text with an optional sign, fraction and exponent is taken, as are infinity and
  // negative values. Whatever doesn't fit as a whole, such as "1e", "0x10" or a leading blank,
  // gives the default of 30 and no error.
  const std::vector<Case> cases = {{"2.5", 2.5},  {"1e1", 10},  {"-3", -3},   {".5", 0.5},  {"1.", 1},
                                   {"+4E-1", 0.4}, {".", 30},   {"0x10", 30}, {"1e", 30},   {" 1", 30},
                                   {"", 30},       {"Infinity", HUGE_VAL},   {"-inf", -HUGE_VAL}};
  for (const auto& c : cases) {
    Json doc = {{"shells", {{"s", {{"command", "x"}, {"readiness", {{"type", "t"}, {"timeout", c.text}}}}}}}};
    auto entry = parse_shellspec_document(doc, "s");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->readiness->timeout, c.seconds) << c.text;
  }
  // NaN is unequal to itself, so it can't go through the EXPECT_EQ of the table and needs isnan.
  Json nan_doc = {{"shells", {{"s", {{"command", "x"}, {"readiness", {{"type", "t"}, {"timeout", "NaN"}}}}}}}};
  EXPECT_TRUE(std::isnan(parse_shellspec_document(nan_doc, "s")->readiness->timeout));
}

}  // namespace
}  // namespace zov::velmor
