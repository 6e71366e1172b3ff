/*
 * Tests the ssh transport from several sides: shell quoting, the argument list that
 * ssh_command_line builds, the remote script run through a real /bin/sh, connect failures, and
 * connect through a fake ssh script. script_for rebuilds the expected remote script, so each
 * expectation compares the whole final argument. The fake ssh writes its arguments, separated by
 * NUL bytes, to the file named in FAKE_SSH_ARGV, and exits when FAKE_SSH_EXIT is set. Otherwise it
 * sends written bytes back. Environment variables set by one test stay set for later tests, so
 * each test that depends on FAKE_SSH_EXIT sets or unsets it itself.
 */
#include "net/ssh.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/connect.h"
#include "net/uri.h"
#include "unit/net/transport_test_util.h"

namespace nolv {
namespace {

// Fake ssh program under the test data directory, passed as the ssh command in the connect tests.
const std::string kFakeSsh = std::string(NOLV_TEST_DATA) + "/transport/fake_ssh.sh";

// Records a non-fatal failure naming the URI and returns a default Target, so one bad URI does not
// stop a table of cases.
Target ssh_target(const char* uri) {
  auto t = parse_uri(uri);
  EXPECT_TRUE(t) << uri;
  return t ? *t : Target{};
}

// Expected remote script. It runs the proxy command when command -v finds the program, and
// otherwise prints the message to stderr and exits 1. Both arguments must already be shell-quoted,
// as in script_for("'nolv'", "'nolv' _proxy").
std::string script_for(const std::string& quoted_program, const std::string& proxy) {
  return "if command -v " + quoted_program + " > /dev/null 2>&1; then " + proxy +
         "; else echo \"no nolv command found:\" " + quoted_program + " 1>&2; exit 1; fi";
}

// Every word is wrapped in single quotes, even an empty or plain one. An embedded quote becomes
// '\'' (close, escaped quote, reopen), while $ and blanks stay literal inside the quotes.
TEST(ShellQuote, EveryWordIsQuoted) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("nolv"), "'nolv'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("a b$c"), "'a b$c'");
}

TEST(SshCommandLine, UserWithoutPortOrDisplay) {
  // With no command given, the program is "ssh" and the default remote program is 'nolv'. The user
  // goes through -l before the host, and a URI without a display adds nothing after _proxy.
  auto line = ssh_command_line(ssh_target("ssh://alice@server1/"), std::nullopt, std::nullopt);
  ASSERT_TRUE(line) << line.message();
  EXPECT_EQ(line->program, "ssh");
  const std::string script = script_for("'nolv'", "'nolv' _proxy");
  EXPECT_EQ(line->arguments, (std::vector<std::string>{"-x", "-T", "-l", "alice", "server1",
                                                       "sh -c " + shell_quote(script)}));
}

TEST(SshCommandLine, PlinkWithPortAndDisplay) {
  // The first word of a custom command becomes the program, and its remaining words ("-batch")
  // come before the generated flags. This plink path gets an uppercase -P, and the display "7"
  // from the URI path is quoted onto the proxy command.
  auto line =
      ssh_command_line(ssh_target("ssh://server1:2222/7"),
                       std::vector<std::string>{"D:\\Tools\\PLINK.EXE", "-batch"}, std::nullopt);
  ASSERT_TRUE(line) << line.message();
  EXPECT_EQ(line->program, "D:\\Tools\\PLINK.EXE");
  const std::string script = script_for("'nolv'", "'nolv' _proxy '7'");
  EXPECT_EQ(line->arguments, (std::vector<std::string>{"-batch", "-x", "-T", "-P", "2222",
                                                       "server1", "sh -c " + shell_quote(script)}));
}

// Port 22 is dropped only when written exactly "22", so "022" keeps its flag. Uppercase -P appears
// for /opt/plink (and PLINK.EXE above) but not for "plinky".
TEST(SshCommandLine, PortFlagRules) {
  struct Case {
    const char* uri;
    std::vector<std::string> command;
    std::vector<std::string> port_arguments;
  };
  const std::vector<Case> cases = {
      {"ssh://h:22/", {"ssh"}, {}},
      {"ssh://h:022/", {"ssh"}, {"-p", "022"}},
      {"ssh://h:2200/", {"/usr/bin/ssh"}, {"-p", "2200"}},
      {"ssh://h:2200/", {"/opt/plink"}, {"-P", "2200"}},
      {"ssh://h:2200/", {"plinky"}, {"-p", "2200"}},
  };
  for (const Case& c : cases) {
    auto line = ssh_command_line(ssh_target(c.uri), c.command, std::nullopt);
    ASSERT_TRUE(line) << c.uri;
    std::vector<std::string> expected = {"-x", "-T"};
    expected.insert(expected.end(), c.port_arguments.begin(), c.port_arguments.end());
    expected.push_back("h");
    // The last argument is copied from the result because the script itself is checked elsewhere.
    expected.push_back(line->arguments.back());
    EXPECT_EQ(line->arguments, expected) << c.uri << " " << c.command[0];
  }
  // An empty port text after the colon still takes the flag.
  Target empty_port = ssh_target("ssh://h/");
  // Setting the address directly skips parse_uri, so the port text after the colon can be empty.
  // It still produces -p with an empty word right after -x -T.
  empty_port.address = "h:";
  auto line = ssh_command_line(empty_port, std::nullopt, std::nullopt);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->arguments[2], "-p");
  EXPECT_EQ(line->arguments[3], "");
}

// The script runs in a real shell: a remote program whose path holds a single quote and a blank
// gets "_proxy" and the display unchanged; a missing one gives the message and status 1.
TEST(SshRemoteScript, RunsTheProgramThroughARealShell) {
  test::TempDir dir;
  // The file name holds a quote and a blank, so quoting must survive a real shell.
  const std::string program = dir.file("it's nolv");
  {
    std::ofstream out(program);
    // The program prints each argument followed by '|', so the output shows exactly how many words
    // arrived and what each one was.
    out << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
  }
  // The file must be executable for command -v to accept it and for the shell to run it.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The display "di'sp lay" also holds a quote and a blank and must reach the program as one word.
  auto line = ssh_command_line(ssh_target("ssh://h/di'sp lay"), std::nullopt, program);
  ASSERT_TRUE(line);
  // What the remote side's shell would run: the single argument of the ssh command.
  const std::string remote = line->arguments.back();
  // Wraps the script in one more quoted /bin/sh -c, as the far side of ssh would run it, and sends
  // stdout and stderr to one file so the error message can be compared. status receives the raw
  // std::system result.
  auto run = [&](const std::string& command, int& status) {
    const std::string capture = dir.file("out");
    const std::string full = "/bin/sh -c " + shell_quote(command) + " >" + capture + " 2>&1";
    status = std::system(full.c_str());
    std::ifstream in(capture);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  int status = -1;
  EXPECT_EQ(run(remote, status), "_proxy|di'sp lay|");
  EXPECT_EQ(status, 0);

  // A path that does not exist takes the else branch of the script.
  auto missing = ssh_command_line(ssh_target("ssh://h/"), std::nullopt, dir.file("none"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(run(missing->arguments.back(), status),
            "no nolv command found: " + dir.file("none") + "\n");
  EXPECT_NE(status, 0);
  // WEXITSTATUS takes the script's exit code 1 out of the raw wait status.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Every failure is reported with ExitCode::SshFailure and the "ssh connection failed: " prefix. An
// empty command, an absolute path that is absent, and a name not found on PATH are all covered,
// and the last two give the ENOENT text.
TEST(SshConnect, Failures) {
  struct Case {
    Target target;
    std::optional<std::vector<std::string>> command;
    std::string message;
  };
  Target no_port = ssh_target("ssh://h/");
  // An address with no colon is rejected for its missing port.
  no_port.address = "host";
  const std::vector<Case> cases = {
      {ssh_target("ssh://h/"), std::vector<std::string>{},
       "ssh connection failed: the ssh command is empty"},
      {ssh_target("ssh://h/"), std::vector<std::string>{"/nonexistent/ssh", "-v"},
       "ssh connection failed: failed to launch /nonexistent/ssh: " + os_error_text(ENOENT)},
      {ssh_target("ssh://h/"), std::vector<std::string>{"nolv-test-no-such-program"},
       "ssh connection failed: failed to launch nolv-test-no-such-program: " +
           os_error_text(ENOENT)},
      {no_port, std::nullopt, "ssh connection failed: missing port in host"},
  };
  for (const Case& c : cases) {
    ConnectOptions options;
    options.ssh_command = c.command;
    // false is the insecure flag, which does not apply to ssh.
    auto result = connect(c.target, false, options);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), (ConnectError{ExitCode::SshFailure, c.message}));
  }
}

// Splits the fake ssh's record at NUL bytes, one word per argument; a missing file gives an empty
// vector.
std::vector<std::string> recorded_argv(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string word;
  while (std::getline(in, word, '\0')) out.push_back(word);
  return out;
}

TEST(SshConnect, FakeSshCarriesBytesBothWays) {
  test::TempDir dir;
  const std::string argv_file = dir.file("argv");
  ::setenv("FAKE_SSH_ARGV", argv_file.c_str(), 1);
  ::unsetenv("FAKE_SSH_EXIT");
  ConnectOptions options;
  options.ssh_command = std::vector<std::string>{kFakeSsh, "-o", "Batch=yes"};
  options.remote_nolv = "/opt/nolv";
  // User bob, port 2200 and display 3 all come from the URI, and remote_nolv replaces the default
  // program name.
  auto opened = connect(ssh_target("ssh://bob@127.0.0.1:2200/3"), false, options);
  ASSERT_TRUE(opened) << opened.error().message;
  Transport writer = std::move(opened).value();
  EXPECT_EQ(writer.tag(), 4u);
  // The clone shares the child's pipes, so one end can read while the other writes.
  auto reader = writer.try_clone();
  ASSERT_TRUE(reader);

  const std::vector<std::uint8_t> packet(100000, 0x5A);
  std::vector<std::uint8_t> back(packet.size());
  // Reading runs on a second thread while this one writes. 100000 bytes can exceed what the pipes
  // hold while the sent-back bytes wait to be drained.
  std::thread reading([&] { EXPECT_TRUE(conn_read_exact(*reader, back)); });
  ASSERT_TRUE(transport_write_all(writer, packet));
  reading.join();
  EXPECT_EQ(back, packet);

  const std::string script = script_for("'/opt/nolv'", "'/opt/nolv' _proxy '3'");
  // The extra words of the command come first, then -x -T, the lowercase port flag, the user, the
  // host, and the script.
  EXPECT_EQ(recorded_argv(argv_file),
            (std::vector<std::string>{"-o", "Batch=yes", "-x", "-T", "-p", "2200", "-l", "bob",
                                      "127.0.0.1", "sh -c " + shell_quote(script)}));
}

// Bracketed IPv6 hosts reach the real child as the bare address, with the port as its own word.
TEST(SshConnect, BracketedHostsReachTheChildBare) {
  struct Case {
    const char* uri;
    std::vector<std::string> before_script;
  };
  // Brackets are stripped from IPv6 hosts, including one with a zone. Port 22 is still omitted,
  // and a display in the path does not change the words before the script.
  const std::vector<Case> cases = {
      {"ssh://[::1]/", {"-x", "-T", "::1"}},
      {"ssh://user@[::1]:2222/", {"-x", "-T", "-p", "2222", "-l", "user", "::1"}},
      {"ssh://[fe80::1%lo]:22/5", {"-x", "-T", "fe80::1%lo"}},
      {"ssh://127.0.0.1:2200/", {"-x", "-T", "-p", "2200", "127.0.0.1"}},
  };
  test::TempDir dir;
  const std::string argv_file = dir.file("argv");
  ::setenv("FAKE_SSH_ARGV", argv_file.c_str(), 1);
  ::setenv("FAKE_SSH_EXIT", "1", 1);
  for (const Case& c : cases) {
    // The previous case's record is removed so that stale arguments cannot pass.
    std::remove(argv_file.c_str());
    ConnectOptions options;
    options.ssh_command = std::vector<std::string>{kFakeSsh};
    auto opened = connect(ssh_target(c.uri), false, options);
    ASSERT_TRUE(opened) << c.uri << ": " << opened.error().message;
    // The child has written its arguments once its output ends.
    std::vector<std::uint8_t> header(8);
    // The read fails at end of output. Used as a sync point, it ensures the record file is
    // complete before it is read.
    EXPECT_FALSE(conn_read_exact(opened.value(), header));
    std::vector<std::string> argv = recorded_argv(argv_file);
    ASSERT_FALSE(argv.empty()) << c.uri;
    // Drops the script so that only the words before it are compared.
    argv.pop_back();
    EXPECT_EQ(argv, c.before_script) << c.uri;
  }
  ::unsetenv("FAKE_SSH_EXIT");
}

TEST(SshCommandLine, BracketedHostErrors) {
  struct Case {
    const char* address;
    const char* cause;
  };
  // An unclosed bracket and text after ']' that is not a colon are both refused. A host starting
  // with '-' is refused bare and inside brackets, so it cannot be taken as an ssh option.
  const std::vector<Case> cases = {
      {"[::1", "missing ']' in [::1"},
      {"[::1]2222", "missing port in [::1]2222"},
      // A Target not made by parse_uri still cannot put an option where the host goes.
      {"-oProxyCommand=x:22", "host must not begin with '-' in -oProxyCommand=x:22"},
      {"[-oProxyCommand=x]:2222", "host must not begin with '-' in [-oProxyCommand=x]:2222"},
  };
  for (const Case& c : cases) {
    Target target = ssh_target("ssh://h/");
    target.address = c.address;
    auto line = ssh_command_line(target, std::nullopt, std::nullopt);
    ASSERT_FALSE(line) << c.address;
    EXPECT_EQ(line.message(), c.cause);
  }
}

TEST(SshConnect, ChildExitReadsAsEndOfStream) {
  test::TempDir dir;
  ::setenv("FAKE_SSH_ARGV", dir.file("argv").c_str(), 1);
  ::setenv("FAKE_SSH_EXIT", "1", 1);
  ConnectOptions options;
  options.ssh_command = std::vector<std::string>{kFakeSsh};
  auto opened = connect(ssh_target("ssh://h/"), false, options);
  ::unsetenv("FAKE_SSH_EXIT");
  ASSERT_TRUE(opened) << opened.error().message;
  std::vector<std::uint8_t> header(8);
  auto result = conn_read_exact(opened.value(), header);
  ASSERT_FALSE(result);
  // Asking for 8 bytes from a child that has ended gives a short-read error.
  EXPECT_EQ(result.message(), "failed to fill whole buffer");
  // Writing to the ended child fails instead of ending this process.
  Status s;
  // The first writes may still land in the pipe buffer, so up to 50 writes of 65536 bytes are
  // tried until one fails. Getting EPIPE shows that the write error is returned as a status.
  for (int i = 0; i < 50 && s.ok(); ++i) {
    s = transport_write_all(opened.value(), std::vector<std::uint8_t>(65536, 1));
  }
  EXPECT_FALSE(s);
  EXPECT_EQ(s.message(), os_error_text(EPIPE));
}

}  // namespace
}  // namespace nolv
