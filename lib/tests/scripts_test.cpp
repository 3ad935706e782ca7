// Installation scripts: the line parser by a table of lines, then whole
// files carried out against the scripted op_send_macro.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "macro_double.h"
#include "scripts.h"
#include "testsupport/board.h"

namespace {

using namespace lib_test;

testsupport::BootedBoard* g_board = new testsupport::BootedBoard(cpu_only_board());
// googletest takes ownership of the environment, so g_board is never deleted here. The comma
// expression turns the registration into an initializer, which runs after g_board's own and before
// any test.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

// The parser's answer together with the line it filled; the line's fields are compared only when
// result is 0.
struct Parsed {
    error_code result;
    ins_line line;
};

// Takes the text by value because the parser needs a writable buffer. That buffer dies on return,
// so the names are moved to a static copy at the same offset: in KOBLOADVYK file="ROM Vyk" the
// name starts at offset 17 of both. The next call overwrites the copy, so check a result's names
// before parsing again.
Parsed parse(std::string text) {
    Parsed p{};
    p.result = lib_parse_ins_line(text.data(), &p.line);
    // Names point into the caller's text: keep a copy for the checks.
    static std::string kept;
    // Copied after the parse, so the terminator that ends a quoted name in the buffer comes along.
    kept = text;
    const char* base = text.data();
    if (p.line.name) p.line.name = kept.data() + (p.line.name - base);
    // An install line holds its file name as an address inside the install record, so it is moved
    // separately, and only for that command.
    if (p.line.command == ins_command::install)
        p.line.install.file_name =
            addr_of(kept.data() + (ptr_at<const char>(p.line.install.file_name) - base));
    return p;
}

// The rows fix the loose parts of the syntax. Numbers are hexadecimal with or without 0x, stop at
// the first other character (12g gives 0x12) and keep their low 16 bits (12345 gives 0x2345).
// Letters after a known keyword are accepted, and t= serves as well as task=. An unknown word of
// 16 characters is skipped, one of 17 is an error, even when it begins with KOBRESET.
TEST(InsParser, KeywordsCommentsAndArguments) {
    struct Case {
        const char* line;
        error_code result;
        ins_command command;
        u16 v0, v1, v2;
    } cases[] = {
        {"", 0, ins_command::skip, 0, 0, 0},
        {"; only a comment", 0, ins_command::skip, 0, 0, 0},
        {"' another", 0, ins_command::skip, 0, 0, 0},
        {" KOBPROC task=12 proc=3", 0, ins_command::skip, 0, 0, 0},
        {"\tKOBPROC task=12 proc=3", 0, ins_command::skip, 0, 0, 0},
        {"KOBFOO a=1", 0, ins_command::skip, 0, 0, 0},
        {"kobproc task=1 proc=2", 0, ins_command::skip, 0, 0, 0},
        {"KOBRESET", 0, ins_command::reset, 0, 0, 0},
        {"KOBPROC task=12 proc=3 ; start it", 0, ins_command::proc, 0x12, 3, 0},
        {"KOBPROC task=0x1F proc=0Xa", 0, ins_command::proc, 0x1F, 0xA, 0},
        {"KOBPROC t=12g proc=3", 0, ins_command::proc, 0x12, 3, 0},
        {"KOBPROC task=12345 proc=3", 0, ins_command::proc, 0x2345, 3, 0},
        {"KOBPROCEED task=1 proc=2", 0, ins_command::proc, 1, 2, 0},
        {"KOBPROC task=12", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBPROC task=12 ", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBPROC task=12 proc3", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBPROC =12 proc=3", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBPROC", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBCONNECTCPU board=0 slot=ffff layer=0", 0, ins_command::connect_cpu, 0, 0xFFFF, 0},
        {"KOBLOADMDD slot=3 layer=1 key=8028", 0, ins_command::load_mdd, 3, 1, 0x8028},
        {"KOBLOADMDDX slot=3 layer=1", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"ABCDEFGHIJKLMNOP", 0, ins_command::skip, 0, 0, 0},
        {"ABCDEFGHIJKLMNOPQ", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
        {"KOBRESETTINGSLONGX", ERR_INS_SYNTAX, ins_command::skip, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        Parsed p = parse(k.line);
        EXPECT_EQ(p.result, k.result);
        // A refused line promises nothing about its fields; skip and the zeros in those rows are
        // only fillers.
        if (k.result) continue;
        EXPECT_EQ(p.line.command, k.command);
        EXPECT_EQ(p.line.value[0], k.v0);
        EXPECT_EQ(p.line.value[1], k.v1);
        EXPECT_EQ(p.line.value[2], k.v2);
    }
}

TEST(InsParser, QuotedNames) {
    Parsed p = parse("KOBLOADVYK file=\"ROM Vyk\" ; the kernel");
    ASSERT_EQ(p.result, 0);
    EXPECT_STREQ(p.line.name, "ROM Vyk");
    EXPECT_EQ(parse("KOBLOADVYK file=\"ROM").result, ERR_INS_SYNTAX);
    EXPECT_EQ(parse("KOBLOADVYK file=").result, ERR_INS_SYNTAX);
    EXPECT_EQ(parse("KOBLOADVYK file").result, ERR_INS_SYNTAX);
}

// The table pairs each line with the complete record, so an option that is left out must read as
// 0. KOBINSTALL and lev= are accepted as KOBINST and level= are, a task type may be a name or a
// number (KOB_II_TASK and 1 both give 1), and datasize keeps all 32 bits.
TEST(InsParser, InstallRecords) {
    struct Case {
        const char* line;
        const char* file;
        u16 program, task, kind, level, irq, flags;
        u32 data_size;
    } cases[] = {
        {"KOBINST file=\"app.dll\" prog=64 task=21 tasktype=KOB_TI_TASK level=5 autoinit activate",
         "app.dll", 0x64, 0x21, 3, 5, 0, 0x1E00, 0},
        {"KOBINST file=\"app.dll\" prog=64 autoinit", "app.dll", 0x64, 0, 0, 0, 0, 0x0E08, 0},
        {"KOBINST file=\"app.dll\" prog=64", "app.dll", 0x64, 0, 0, 0, 0, 0, 0},
        {"KOBINST file=\"app.dll\" prog=64 ", "app.dll", 0x64, 0, 0, 0, 0, 0, 0},
        {"KOBINSTALL file=\"\\Windows\\a.dll\" prog=0x65 lev=7 datasize=12345678 activate",
         "\\Windows\\a.dll", 0x65, 0, 0, 7, 0, 0x1008, 0x12345678},
        {"KOBINST file=\"a.dll\" prog=1 tasktype=1 irq=2C", "a.dll", 1, 0, 1, 0, 0x2C, 0x0600, 0},
        {"KOBINST file=\"a.dll\" prog=1 t=5 tasktype=KOB_II_TASK", "a.dll", 1, 5, 1, 0, 0, 0x0600,
         0},
        // Options are read in their own order only: a level before a task
        // number leaves the number unread.
        {"KOBINST file=\"a.dll\" prog=1 level=3 task=9", "a.dll", 1, 0, 0, 3, 0, 0x0608, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        Parsed p = parse(k.line);
        ASSERT_EQ(p.result, 0);
        ASSERT_EQ(p.line.command, ins_command::install);
        const task_install_record& r = p.line.install;
        EXPECT_STREQ(ptr_at<const char>(r.file_name), k.file);
        EXPECT_EQ(r.program, k.program);
        EXPECT_EQ(r.task_number, k.task);
        EXPECT_EQ(r.task_kind, k.kind);
        EXPECT_EQ(r.level, k.level);
        EXPECT_EQ(r.interrupt, k.irq);
        EXPECT_EQ(r.flags, k.flags);
        EXPECT_EQ(r.data_size, k.data_size);
    }
    // Each line breaks one rule: prog missing, no name before the equals sign, no file name, a
    // quote that is not closed, or text directly behind the closing quote.
    for (const char* bad : {"KOBINST file=\"app.dll\"", "KOBINST file=\"app.dll\" =64",
                            "KOBINST file=", "KOBINST prog", "KOBINST file=\" prog=1",
                            "KOBINST file=\"app.dll prog=64", "KOBINST file=\"a\"b prog=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse(bad).result, ERR_INS_SYNTAX);
    }
}

// Values are hexadecimal bytes parted by one blank or tab. A second blank ends the list, so 01 02
// ff gives two values; 102 keeps its low byte, 2; blanks and a carriage return at the end add
// nothing. An empty or absent list is an error.
TEST(InsParser, ValueLists) {
    struct Case {
        const char* line;
        error_code result;
        std::vector<u8> values;
    } cases[] = {
        {"KOBPAR task=20 offset=10 data=01 02 ff", 0, {1, 2, 0xFF}},
        {"KOBPAR task=20 offset=10 data=01 02  ff", 0, {1, 2}},
        {"KOBPAR task=20 offset=10 data=01\t102 ff \t \r", 0, {1, 2, 0xFF}},
        {"KOBFUNC task=20 func=3 data=7", 0, {7}},
        {"KOBFUNC task=20 func=3 data=", ERR_INS_SYNTAX, {}},
        {"KOBFUNC task=20 func=3", ERR_INS_SYNTAX, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        Parsed p = parse(k.line);
        EXPECT_EQ(p.result, k.result);
        if (k.result) continue;
        EXPECT_EQ(p.line.value[0], 0x20);
        EXPECT_EQ(std::vector<u8>(p.line.values, p.line.values + p.line.count), k.values);
    }
    // The buffer holds 1024 values; one more refuses the line.
    std::string line = "KOBPAR task=1 offset=0 data=";
    // The text ends in a blank after value 1024, so the 6 appended below is a value of its own,
    // number 1025, and not a second digit of the last 5.
    for (u32 i = 0; i < LIB_INS_VALUES; ++i) line += "5 ";
    Parsed full = parse(line);
    EXPECT_EQ(full.result, 0);
    EXPECT_EQ(full.line.count, LIB_INS_VALUES);
    EXPECT_EQ(parse(line + "6").result, ERR_INS_SYNTAX);
}

class Scripts : public MacroRows {
  protected:
    // Writes a script into the device's root folder; its device path.
    std::string script(const std::string& text) {
        lib_test::write_device_file("\\test.ins", text);
        return "\\test.ins";
    }
    // The temporary path string lives until the end of the full expression, so the pointer stays
    // valid for the whole run of the script.
    u32 run(const std::string& text) { return kob_execute_ins_file(c_, script(text).c_str()); }
};

TEST_F(Scripts, FilesRunTopToBottomAndStopAtTheFirstFailure) {
    EXPECT_EQ(kob_execute_ins_file(c_, "\\no such.ins"), ERR_READ_FILE);
    EXPECT_EQ(run("; comments\r\n\r\n' only\n   \n"), 0u);
    // Comments and blank lines succeed without sending anything.
    EXPECT_TRUE(g_sent.empty());

    EXPECT_EQ(run("KOBRESET\r\nKOBPROC task=12 proc=3 ; start\r\n"
                  "KOBPAR task=20 offset=10 data=01 02 ff\r\nKOBFUNC task=5 func=2 data=9 8"),
              0u);
    // Four commands but three frames: KOBRESET sends none through the scripted op_send_macro.
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].bytes, Bytes(Frame(0x0445).w(0x12).w(3)));
    EXPECT_EQ(g_sent[1].bytes, Bytes(Frame(0x0F4D).w(9).w(0x20).w(0x10).raw({1, 2, 0xFF})));
    EXPECT_EQ(g_sent[2].bytes, Bytes(Frame(0xEE44).w(10).w(0).w(5).w(2).raw({9, 8})));

    // The first failing line's result ends the script; the lines before it
    // keep their effect, the pending error stays for the thread.
    g_sent.clear();
    answer({});
    // Answers are used up in order: the first KOBPROC succeeds, the second gets 0x1C08, and the
    // third must never be sent, hence two frames.
    answer(0x1C08);
    EXPECT_EQ(run("KOBPROC task=1 proc=1\nKOBPROC task=2 proc=1\nKOBPROC task=3 proc=1\n"),
              0x1C08u);
    EXPECT_EQ(g_sent.size(), 2u);
    g_sent.clear();
    EXPECT_EQ(run("KOBPROC task=1 proc=1\nKOBPROC task=2\nKOBPROC task=3 proc=1\n"),
              ERR_INS_SYNTAX);
    // The first command has gone out although the second line is malformed: lines are parsed as
    // they are reached, not checked ahead for the whole file.
    EXPECT_EQ(g_sent.size(), 1u);
    // A file name without its closing quote is refused, not looked for one
    // character short, and the line after it does not run.
    g_sent.clear();
    EXPECT_EQ(run("KOBINST file=\"\\pekuTask1.dll prog=65\nKOBPROC task=3 proc=1\n"),
              ERR_INS_SYNTAX);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Scripts, LongLinesAreRefusedNotSplit) {
    // 3099 characters and the line end fit; one more is refused, so that a
    // comment's tail never runs as a command.
    std::string fits = "KOBPROC task=1 proc=1 ;";
    // Pads the 23 characters of command and comment start up to exactly the limit, 3076 more for a
    // limit of 3099.
    fits += std::string(LIB_INS_LINE_CHARS - fits.size(), 'x');
    EXPECT_EQ(run(fits + "\nKOBRESET\n"), 0u);
    // The carriage return belongs to the line end and does not count against the limit.
    EXPECT_EQ(run(fits + "\r\nKOBRESET\n"), 0u);
    EXPECT_EQ(run(fits), 0u);
    g_sent.clear();
    // The comment alone fills the limit, so the command begins exactly where a reader that split
    // long lines would start the next one. An empty g_sent shows that it was not run.
    std::string over = "; " + std::string(LIB_INS_LINE_CHARS - 2, 'x') + "KOBPROC task=1 proc=1\n";
    EXPECT_EQ(run(over), ERR_INS_SYNTAX);
    EXPECT_TRUE(g_sent.empty());
}

}  // namespace
