// Cleaning terminal output, PowerShell's CLIXML error stream and requested working
// directories; the command outcome record.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/pty/exec_outcome.hpp"
#include "remote/pty/output_clean.hpp"

namespace tavo::remote::pty {
namespace {

using namespace std::string_literals;

struct TextCase {
  std::string_view name;
  std::string input;
  std::string expected;
};

TEST(StripAnsiForIncremental, CleansEachPieceOnItsOwn) {
  const std::vector<TextCase> cases = {
      {"colour and CR LF", "\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"title ended by BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"title ended by ESC backslash", "a\x1b]2;t\x1b\\b", "ab"},
      {"ESC inside a title drops two and goes on", "a\x1b]2;t\x1bxu\x07" "b", "ab"},
      {"unfinished CSI drops to the end", "x\x1b[12", "x"},
      {"unterminated OSC drops to the end", "x\x1b]0;never ends\n", "x"},
      {"lone lead byte of a two-byte character", "\xc3", "\xEF\xBF\xBD"},
      {"one replacement per ill-formed sequence", "A\xE2\x82Z", "A\xEF\xBF\xBDZ"},
      {"lone CR and CR at the end", "a\rb\r", "a\nb\n"},
      {"charset selection leaves its letter", "\x1b(B", "B"},
      {"two-character escape", "\x1b" "7a\x1b" "8", "a"},
      {"ESC at the very end", "z\x1b", "z"},
      {"tab and line feed stay", "a\tb\n", "a\tb\n"},
      {"C0, DEL and C1 controls go", "a\x01\x08\x7f" "b\xc2\x85" "c\xc2\x9b" "d", "abcd"},
      {"non-ASCII text stays", "\xe4\xb8\xad\xc3\xa9", "\xe4\xb8\xad\xc3\xa9"},
      {"CSI with private marker and intermediates", "\x1b[?1049h\x1b[2 qok", "ok"},
      {"CSI ends at its first final byte", "\x1b[1;2Hrest", "rest"},
      // A sequence cut between two pieces: the second piece's part is plain text.
      {"second half of a cut sequence", "31mred", "31mred"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_ansi_for_incremental(std::string_view(c.input)), c.expected);
  }
}

TEST(DecodePipeBytesSmart, KeepsUtf8AndReplacesTheRest) {
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"valid", "ok \xe2\x9c\x93", "ok \xe2\x9c\x93"},
      {"invalid byte", "A\xff", "A\xEF\xBF\xBD"},
      {"Latin-1 is not guessed", "caf\xe9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(decode_pipe_bytes_smart({p, c.input.size()}), c.expected);
  }
}

TEST(ParseClixmlHexEscape, ReadsSevenCharacters) {
  struct Case {
    std::string_view input;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"_x000D_", 0x000D},     {"_X00e9_", 0x00E9}, {"_x00D_", std::nullopt},
      {"_x000D", std::nullopt}, {"x000D_", std::nullopt}, {"_x00G0_", std::nullopt},
      {"_xFFFF_rest", 0xFFFF}, {"_x0041-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_clixml_hex_escape(c.input), c.expected);
  }
}

std::string objs(std::string_view inner) {
  return "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">" +
         std::string(inner) + "</Objs>";
}

constexpr std::string_view kProgress =
    "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
    "</TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules</AV><AI>0</AI>"
    "<Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";

TEST(StripPowershellClixml, KeepsOnlyErrorAndWarningText) {
  const std::vector<TextCase> cases = {
      {"no marker", "plain error\r\n", "plain error\r\n"},
      {"marker alone", "#< CLIXML", ""},
      {"progress then an error record",
       "plain line\n#< CLIXML\n" +
           objs(std::string(kProgress) +
                "<S S=\"Error\">Access denied_x000D__x000A_</S>"),
       "plain line\nAccess denied\n"},
      {"warning kept, other streams dropped",
       "#< CLIXML\r\n" + objs("<S S=\"warning\">careful_x000A_</S><S S=\"verbose\">chatty</S>"
                              "<S S='ERROR'>bad</S>") + "\r\nafter",
       "careful\nbad\r\nafter"},
      {"block ending in LF takes the line end after it",
       "#< CLIXML\n" + objs("<S S=\"Error\">x_x000A_</S>") + "\nnext", "x\nnext"},
      {"XML references in a record",
       "#< CLIXML\n" + objs("<S S=\"Error\">&lt;b&gt; &amp; &quot;q&quot; &apos; &#65;&#x42;&#X43;&#x+44;</S>"),
       "<b> & \"q\" ' ABCD"},
      {"undecodable references stay as written",
       "#< CLIXML\n" + objs("<S S=\"Error\">&#xD800; &unknown; &#x110000; & &;</S>"),
       "&#xD800; &unknown; &#x110000; & &;"},
      {"surrogate pair escape and lone surrogate",
       "#< CLIXML\n" + objs("<S S=\"Error\">_xD83D__xDE00_ _xD800_x</S>"),
       "\xF0\x9F\x98\x80 _xD800_x"},
      {"nested progress objects are skipped whole",
       "#< CLIXML\n" +
           objs("<Obj S=\"progress\"><Obj RefId=\"1\"><S S=\"Error\">hidden</S></Obj>"
                "<S S=\"Error\">hidden too</S></Obj><S S=\"Error\">shown</S>"),
       "shown"},
      {"self-closing tags are passed over",
       "#< CLIXML\n" + objs("<Obj S=\"progress\" /><S S=\"Error\" /><S S=\"Error\">e</S>"), "e"},
      {"marker without a document drops only its line", "a\n#< CLIXML  \n  b", "a\n  b"},
      {"unclosed Objs runs to the end", "#< CLIXML\n<Objs><S S=\"Error\">cut</S>", "cut"},
      {"two blocks", "#< CLIXML\n" + objs("<S S=\"Error\">1</S>") + "mid#< CLIXML\n" +
                         objs("<S S=\"Error\">2</S>"),
       "1mid2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_powershell_clixml(c.input), c.expected);
  }
}

TEST(NormalizeExecCwdString, ExpandsAndMapsPaths) {
  const EnvList env = {{"PROJ", "/work/p"}, {"WinDir", "C:\\Windows"}, {"EMPTY", ""}};
  struct Case {
    std::string_view requested;
    std::string_view home;
    bool windows;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  ~/src  ", "/Users/a", false, "/Users/a/src"},
      {"~", "/Users/a", false, "/Users/a"},
      {"~\\src", "/Users/a/", false, "/Users/a/src"},
      {"/C:/Users", "", false, "C:\\Users"},
      {"/C:", "", false, "C:\\"},
      {"/C:x", "", false, "/C:x"},
      {"c:", "", false, "c:\\"},
      {"%NOPE%\\x", "/h", false, "%NOPE%\\x"},
      {"%home%", "/h", false, "/h"},
      {"%USERPROFILE%/docs", "/h", false, "/h/docs"},
      {"%PROJ%/src", "/h", false, "/work/p/src"},
      {"%proj%", "/h", false, "/work/p"},
      {"%windir%", "/h", false, "C:\\Windows"},
      {"%EMPTY%/x", "/h", false, "/x"},
      {"100%", "/h", false, "100%"},
      {"%bad name%%PROJ%", "/h", false, "%bad name%/work/p"},
      {"a/b", "/h", true, "a\\b"},
      {"   ", "/h", false, ""},
      {"~/x", "\xff", false, "\xEF\xBF\xBD/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(normalize_exec_cwd_string(c.requested, c.home, c.windows, env), c.expected);
  }
}

TEST(ExecCommandOutcome, ReadsFromJsonAndBecomesTheResultEvent) {
  const auto read = tavo::json::read_json<ExecCommandOutcome>(
      R"({"stdout":"out","stderr":"err","exit_code":2,"timed_out":true,"truncated":false,"duration_ms":15})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->exit_code, 2);
  EXPECT_TRUE(read->timed_out);
  const auto event = exec_command_result("tag-1", *read);
  EXPECT_EQ(event.req_tag, "tag-1");
  EXPECT_EQ(event.stdout_text, "out");
  EXPECT_EQ(event.stderr_text, "err");
  EXPECT_EQ(event.duration_ms, 15u);

  const auto bad = tavo::json::read_json<ExecCommandOutcome>("7");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("struct ExecCommandOutcome"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace tavo::remote::pty
