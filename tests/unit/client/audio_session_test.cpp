/*
 * Drives a whole Client through dispatched packets and checks speaker forwarding: the
 * audio-control packets sent to the peer, the commands queued for the audio worker, and the log
 * lines. The fixture's worker body only keeps the AudioWorkerContext it receives and answers the
 * probe, so the test thread drains the worker's channel itself through commands() and
 * command_names(). A session first needs a server hello offering async audio and then an
 * audio-capabilities packet, both sent by negotiate(), before audio-data packets can start
 * streams. The last tests exercise SpeakerForwarding, read_audio_data and Client::create on their
 * own.
 */
#include <gtest/gtest.h>

#include "client/audio/audio_worker.h"
#include "net/base64.h"
#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

using nlohmann::json;

// Builds a 19-byte OpusHead whose channel count and mapping family can vary while its other fields
// stay fixed; head(3) with family 0 is rejected by the parser.
Bytes head(std::uint8_t channels = 2, std::uint8_t family = 0) {
  Bytes h = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1,     channels,
             0x38, 0x01, 0x80, 0xBB, 0,   0,   0,   0,   family};
  return h;
}
// Standard base64 with '=' padding. Each three bytes become four characters; a one-byte tail gives
// two characters and "==", and a two-byte tail gives three characters and "=". For example, {0xF8}
// becomes "+A==".
std::string base64_of(const Bytes& b) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (i + 1 == b.size()) {
    const unsigned v = b[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    for (int s : {18, 12, 6}) out += abc[(v >> s) & 63];
    out += '=';
  }
  return out;
}

// A session whose audio worker is the test: it keeps the worker's end of the channel.
class AudioSessionTest : public SessionTest {
 protected:
  using HeldContext = std::shared_ptr<std::optional<AudioWorkerContext>>;
  // A worker body that keeps its context in `holder` and does nothing else.
  static AudioWorkerBody holding(HeldContext holder) {
    // holder is shared with the fixture, so the context, and with it the worker's end of the
    // channel, outlives the body. Resetting holder later is what a stopped worker looks like to
    // the client.
    return [holder](AudioWorkerContext context) {
      // Kept before the probe answers, so that the test thread, which waits for the answer,
      // finds it in place.
      AudioProbeSender probe = context.probe;
      holder->emplace(std::move(context));
      probe({});
    };
  }
  // Each call replaces the client with a fresh one, and ServerHellosThatNegotiateNothing relies on
  // this to start every case anew. The assert confirms that the held body answered the probe.
  void SetUp() override {
    ensure_test_logger();
    client =
        Client::create(ClientContext{EventLoopProxy(sink), {}, slot, {{}, holding(held), {}}},
                       peer.make_transport(), "tcp://127.0.0.1:1/", std::nullopt, std::nullopt);
    ASSERT_TRUE(seen(*client).speaker().has_worker());
  }
  // The client is dropped while the held context still keeps the worker's end of the channel open;
  // only then does the context itself go.
  void TearDown() override {
    client.reset();
    held->reset();
  }
  void hello(Yaml caps) { dispatch({S("hello"), std::move(caps)}); }
  // Negotiated, with av-sync on unless told otherwise.
  void negotiate(bool av_sync = true) {
    hello(H({{"audio", H({{"async", B(true)}})}, {"av-sync", H({{"enabled", B(av_sync)}})}}));
    dispatch({S("audio-capabilities"), H({{"send", B(true)}, {"encoders", A({S("opus")})}})});
    // negotiate asserts that forwarding is on and drains the peer, so each test afterwards sees
    // only the packets its own steps cause.
    ASSERT_TRUE(seen(*client).speaker().forwarding());
    (void)peer.drain();
  }
  std::vector<AudioCommand> commands() {
    // Takes every queued command and stops at the first empty receipt, so each call sees only the
    // commands queued since the previous call.
    std::vector<AudioCommand> out;
    while (auto c = (*held)->commands.try_recv().value) out.push_back(std::move(*c));
    return out;
  }
  // The kinds of the queued commands with their sequences: "reset 5", "header 5", "packet 5".
  std::vector<std::string> command_names() {
    std::vector<std::string> out;
    for (AudioCommand& c : commands()) {
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, audio_command::Packet>) {
              // A packet's name also carries its payload size, so "packet 5 4" is a four-byte
              // packet of sequence 5.
              out.push_back(fmt::format("packet {} {}", v.sequence, v.data.size()));
            } else if constexpr (std::is_same_v<T, audio_command::Reset>) {
              out.push_back(fmt::format("reset {}", v.sequence));
            } else if constexpr (std::is_same_v<T, audio_command::Header>) {
              out.push_back(fmt::format("header {}", v.sequence));
            } else if constexpr (std::is_same_v<T, audio_command::Stop>) {
              out.push_back(fmt::format("{} {}", v.kind == StopKind::PlayOut ? "play-out" : "stop",
                                        v.sequence));
            } else {
              out.push_back("shutdown");
            }
          },
          c);
    }
    return out;
  }
  void data(std::string codec, Yaml meta, Bytes payload = {}, std::optional<Yaml> extra = {}) {
    // Builds an audio-data packet with the codec, an empty item 2 and meta. extra becomes a fifth
    // item, and a non-empty payload is put in chunk 2 as raw bytes in place of the empty item.
    Packet p = packet_of({S("audio-data"), S(std::move(codec)), S(""), std::move(meta)});
    if (extra) p.items.push_back(std::move(*extra));
    if (!payload.empty()) p.chunks[2] = std::move(payload);
    client->dispatch_packet(loop, "audio-data", std::move(p));
  }
  Yaml start_meta(std::int64_t sequence) {
    return H({{"sequence", I(sequence)}, {"start-of-stream", B(true)}});
  }

  HeldContext held = std::make_shared<std::optional<AudioWorkerContext>>();
};

TEST_F(AudioSessionTest, HelloOffersAudioAndTheServerHelloSendsCapabilitiesOnce) {
  const Value caps = hello_capabilities(*client, std::nullopt);
  EXPECT_EQ(caps["audio"], json({{"async", true}}));
  EXPECT_EQ(caps["av-sync"].dump(), R"({"":true,"delay":120,"delay.default":120,"enabled":true})");

  // async given as the integer 1 still negotiates, and capabilities go out exactly once: the
  // second hello sends none.
  hello(H({{"audio", H({{"async", I(1)}})}, {"av-sync", H({{"", B(true)}})}}));
  std::vector<json> sent = peer.drain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(
      sent.back().dump(),
      R"(["audio-capabilities",{"decoders":["opus"],"encoders":[],"receive":true,"send":false}])");
  EXPECT_TRUE(seen(*client).speaker().caps_sent());
  EXPECT_TRUE(seen(*client).speaker().av_sync_enabled());  // the empty key stands in for "enabled"
  hello(H({{"audio", H({{"async", B(true)}})}}));
  for (const json& p : peer.drain()) EXPECT_NE(p[0], "audio-capabilities");
}

TEST_F(AudioSessionTest, ServerHellosThatNegotiateNothing) {
  const std::pair<const char*, Yaml> cases[] = {
      {"no audio", H({})},
      {"async false", H({{"audio", H({{"async", B(false)}})}})},
      {"audio not a map", H({{"audio", B(true)}})},
  };
  // Each case calls SetUp for a new client. The last case shows that an av-sync that is not a map
  // leaves audio negotiated but av-sync off.
  for (const auto& [name, caps] : cases) {
    SetUp();
    hello(caps);
    for (const json& p : peer.drain()) EXPECT_NE(p[0], "audio-capabilities") << name;
    EXPECT_FALSE(seen(*client).speaker().caps_sent()) << name;
  }
  SetUp();
  hello(H({{"audio", H({{"async", B(true)}})}, {"av-sync", B(true)}}));
  EXPECT_TRUE(seen(*client).speaker().caps_sent());
  EXPECT_FALSE(seen(*client).speaker().av_sync_enabled());
}

TEST_F(AudioSessionTest, CapabilitiesNeedSendAndAnExactOpusEncoder) {
  LogCapture capture;
  // An audio-capabilities packet without its item is the malformed one warned about below.
  dispatch({S("audio-capabilities")});
  const std::pair<const char*, Yaml> refused[] = {
      {"send false", H({{"send", B(false)}, {"encoders", A({S("opus")})}})},
      {"upper case", H({{"send", B(true)}, {"encoders", A({S("OPUS")})}})},
      {"not a list", H({{"send", B(true)}, {"encoders", S("opus")}})},
      {"not strings", H({{"send", I(1)}, {"encoders", A({I(1), B(true)})}})},
  };
  hello(H({{"audio", H({{"async", B(true)}})}, {"av-sync", H({{"enabled", B(true)}})}}));
  (void)peer.drain();
  for (const auto& [name, caps] : refused) {
    dispatch({S("audio-capabilities"), caps});
    EXPECT_FALSE(seen(*client).speaker().forwarding()) << name;
  }
  EXPECT_TRUE(peer.drain().empty());
  // send as the integer 2 counts as true, and an encoder list holding a non-string still matches
  // as long as it contains the exact string opus. Each of the four refused packets logs one
  // cannot-send line.
  dispatch({S("audio-capabilities"), H({{"send", I(2)}, {"encoders", A({I(3), S("opus")})}})});
  EXPECT_TRUE(seen(*client).speaker().forwarding());
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","start","opus"])",
                                            R"(["audio-control","sync",0])"}));
  const auto lines = capture.take_lines();
  EXPECT_TRUE(any_line_has(
      lines, "WARN  [nolv::client::client] ignoring malformed audio-capabilities packet"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("server cannot send bare Opus audio") !=
                                   std::string::npos;
                          }),
            4);
  EXPECT_TRUE(
      any_line_has(lines, "INFO  [nolv::client::client] Opus speaker forwarding negotiated"));
}

TEST_F(AudioSessionTest, AStreamQueuesResetHeaderAndPacketsAndEndsWithANewSequence) {
  negotiate();
  const Bytes opus_packet = {0xF8, 1, 2, 3};
  // OpusHead and OpusTags as extra payloads, the packet as raw chunk 2.
  const Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0};
  data("opus", start_meta(5), opus_packet, A({S(base64_of(head())), S(base64_of(tags))}));
  // The OpusTags payload queues nothing; the OpusHead becomes the header, and the raw chunk
  // becomes the four-byte packet.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"reset 5", "header 5", "packet 5 4"}));
  EXPECT_EQ(seen(*client).speaker().sequence(), 5u);
  ASSERT_EQ(peer.drain().size(), 1u);  // "sync" 0 at the stream's start
  EXPECT_TRUE(seen(*client).speaker().opus_head_seen());

  // A packet of sequence 4, older than the stream's 5, queues nothing. A packet with no sequence
  // counts as the current one and carries its timestamp and duration through.
  data("opus", H({{"sequence", I(4)}}), opus_packet);  // old sequence
  audio_command::Packet timed;
  data("opus", H({{"timestamp", I(7000)}, {"duration", I(20000000)}}), opus_packet);
  auto cs = commands();
  ASSERT_EQ(cs.size(), 1u);
  timed = std::get<audio_command::Packet>(cs[0]);
  EXPECT_EQ(timed.timestamp, 7000u);
  EXPECT_EQ(timed.duration, 20000000u);
  EXPECT_EQ(timed.sequence, 5u);

  // end-of-stream given as the integer 1 ends the stream: a play-out stop is queued, the sequence
  // moves from 5 to 6, and the server is told new-sequence 6.
  data("opus", H({{"end-of-stream", I(1)}}), opus_packet);
  EXPECT_EQ(command_names(), (std::vector<std::string>{"play-out 5"}));
  EXPECT_EQ(seen(*client).speaker().sequence(), 6u);
  EXPECT_FALSE(seen(*client).speaker().stream_active());
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","new-sequence",6])"}));

  // Once the stream has ended, packets without start-of-stream queue nothing.
  data("opus", H({}), opus_packet);  // outside a stream
  data("opus", H({{"end-of-stream", B(true)}}));
  EXPECT_TRUE(commands().empty());
}

TEST_F(AudioSessionTest, StreamStartRules) {
  LogCapture capture;
  negotiate();
  // Start and end in one packet: reset then stop, one new-sequence, payloads dropped.
  data("opus", H({{"sequence", I(3)}, {"start-of-stream", B(true)}, {"end-of-stream", B(true)}}),
       {0xF8}, A({S(base64_of(head()))}));
  // The sequence moves from 3 to 4, so the next stream, which carries no sequence, is numbered 4.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"reset 3", "play-out 3"}));
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","sync",0])",
                                            R"(["audio-control","new-sequence",4])"}));

  // The metadata codec starts the stream; item 1 then stops it.
  data("vorbis", H({{"start-of-stream", B(true)}, {"codec", S("opus")}}), {0xF8});
  // The server is also told stop 4, the sequence moves to 5, and sync 0 is sent both before and
  // after.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"reset 4", "stop 4"}));
  sent.clear();
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(["audio-control","sync",0])", R"(["audio-control","stop",4])",
                      R"(["audio-control","new-sequence",5])", R"(["audio-control","sync",0])"}));

  data("opus", H({{"start-of-stream", B(true)}, {"codec", S("mp3")}}));
  // An unsupported codec queues only a stop, with no reset, and still advances the sequence from 5
  // to 6.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"stop 5"}));
  EXPECT_EQ(seen(*client).speaker().sequence(), 6u);

  // Before the OpusHead, Opus packets are dropped one by one and the later payloads still fed.
  data("opus", start_meta(6), {0xF8, 9}, A({S(base64_of({0xF8})), S(base64_of(head()))}));
  // The extras are fed before the raw chunk: the lone 0xF8 extra is dropped, the OpusHead gives
  // the header, and the two-byte raw chunk becomes the packet.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"reset 6", "header 6", "packet 6 2"}));

  // A bad OpusHead restarts and drops the rest of the packet.
  data("opus", H({}), {0xF8}, A({S(base64_of(head(3))), S(base64_of({0xF8}))}));
  // head(3) has three channels under family 0, so the stream stops at 6, the sequence becomes 7,
  // and the extra after the bad header is never queued.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"stop 6"}));
  EXPECT_EQ(seen(*client).speaker().sequence(), 7u);

  // An oversized Opus packet never reaches the worker.
  data("opus", start_meta(7), Bytes(kMaxOpusPacketBytes + 1, 0xF8), A({S(base64_of(head()))}));
  // The packet is one byte over kMaxOpusPacketBytes, so only the reset and the header are queued.
  EXPECT_EQ(command_names(), (std::vector<std::string>{"reset 7", "header 7"}));

  // sound-data is handled like audio-data; with only three fields it is logged as malformed.
  Packet short_packet = packet_of({S("sound-data"), S("opus"), S("")});
  client->dispatch_packet(loop, "sound-data", std::move(short_packet));

  const auto lines = capture.take_lines();
  EXPECT_TRUE(any_line_has(lines, "audio codec changed from opus to vorbis; stopping the stream"));
  EXPECT_TRUE(any_line_has(lines, "rejecting audio stream: unsupported audio codec mp3"));
  EXPECT_TRUE(any_line_has(lines, "dropping Opus payload received before OpusHead"));
  EXPECT_TRUE(any_line_has(
      lines, "invalid Opus stream header: Opus mapping family 0 only supports mono or stereo"));
  EXPECT_TRUE(any_line_has(lines,
                           "ignoring malformed audio-data packet: audio-data packet has "
                           "fewer than four fields"));
}

// No packet carries a sequence this high (the wire's integers are signed): the component alone,
// started there.
TEST_F(AudioSessionTest, TheSequenceSaturatesAtItsLargestValue) {
  // Starting at the largest value, the end of the stream leaves the sequence there instead of
  // wrapping to 0. The hello carries no av-sync, so the start sends no sync 0, and the only packet
  // sent is new-sequence.
  std::vector<json> sent;
  SpeakerForwarding speaker(
      SpeakerLink{[&sent](Value packet) { sent.push_back(std::move(packet)); },
                  [] { return std::uint64_t{0}; }},
      std::numeric_limits<std::uint64_t>::max());
  auto own = std::make_shared<std::optional<AudioWorkerContext>>();
  // The worker's context is kept in own for the test's lifetime, so its channel stays open while
  // the speaker queues commands.
  auto worker = start_audio_worker(holding(own), EventLoopProxy());
  ASSERT_TRUE(worker);
  speaker.use_worker(std::move(*worker));
  speaker.on_server_hello(H({{"audio", H({{"async", B(true)}})}}));
  speaker.handle_capabilities(AudioCapabilities{.send = true, .opus = true});
  ASSERT_TRUE(speaker.forwarding());
  sent.clear();
  for (const char* mark : {"start-of-stream", "end-of-stream"}) {
    AudioData data{.codec = "opus"};
    (std::string_view(mark) == "start-of-stream" ? data.start_of_stream : data.end_of_stream) =
        true;
    speaker.handle_data(std::move(data));
  }
  EXPECT_EQ(speaker.sequence(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"(["audio-control","new-sequence",18446744073709551615])");
}

TEST_F(AudioSessionTest, AvSyncReportsLatencyMovesOf40msOrMore) {
  negotiate();
  data("opus", start_meta(1));
  (void)peer.drain();  // "sync" 0 again at the stream's start
  // From 100, both 120 and 139 are within 40 and stay silent; 141 is 41 away and is reported.
  for (std::int64_t ms : {100, 120, 139, 141}) dispatch({S("audio-latency"), I(ms)});
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","sync",100])",
                                            R"(["audio-control","sync",141])"}));
  // Server packets of the internal names: one without its item changes nothing, a
  // non-Integer latency reads as 0.
  dispatch({S("audio-latency")});
  dispatch({S("audio-worker-failed")});
  EXPECT_TRUE(peer.drain().empty());
  EXPECT_TRUE(seen(*client).speaker().has_worker());
  // "x" reads as 0, which is 141 away from the last report, so sync 0 goes out.
  dispatch({S("audio-latency"), S("x")});
  sent.clear();
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","sync",0])"}));
}

TEST_F(AudioSessionTest, AFullQueueDropsDataOnceWarnedAndDisablesOnControl) {
  LogCapture capture;
  negotiate();
  data("opus", start_meta(1), {0xF8}, A({S(base64_of(head()))}));
  // The start queued a reset and a header, so with a capacity of 96 only 94 of these 100 packets
  // fit. The other six are dropped under one warning, and forwarding stays on.
  for (int i = 0; i < 100; ++i) data("opus", H({}), {0xF8});
  EXPECT_TRUE(seen(*client).speaker().forwarding());
  EXPECT_EQ(commands().size(), kAudioChannelCapacity);
  // After commands() drained the queue, these packets exactly refill it.
  for (std::size_t i = 0; i < kAudioChannelCapacity; ++i) data("opus", H({}), {0xF8});
  data("opus", start_meta(2));  // the reset finds the queue full
  EXPECT_FALSE(seen(*client).speaker().forwarding());
  EXPECT_FALSE(seen(*client).speaker().has_worker());
  const auto lines = capture.take_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "audio worker queue is full; dropping audio packets "
                                       "until it catches up") != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(any_line_has(lines,
                           "speaker forwarding disabled for this session: audio worker "
                           "queue was full while queuing reset"));
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  // Disabling tells the server to stop stream 2 and moves to new-sequence 3; these are the last
  // packets sent.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], R"(["audio-control","stop",2])");
  EXPECT_EQ(sent.back(), R"(["audio-control","new-sequence",3])");
}

TEST_F(AudioSessionTest, AFailedWorkerDisablesSpeakerForwardingForTheSession) {
  LogCapture capture;
  negotiate();
  // A copy of the shared flag, so the test can see the client clear it.
  auto running = (*held)->running;
  dispatch({S("audio-worker-failed"), S("Opus decoder: corrupted stream")});
  EXPECT_FALSE(seen(*client).speaker().has_worker());
  EXPECT_FALSE(seen(*client).speaker().forwarding());
  EXPECT_FALSE(running->load());
  // The dropped handle asked the worker to shut down.
  auto queued = commands();
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(std::holds_alternative<audio_command::Shutdown>(queued.back()));
  std::vector<std::string> sent;
  for (const json& p : peer.drain()) sent.push_back(p.dump());
  // No stream had started, so the stop carries sequence 0 and the next sequence is 1.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(["audio-control","stop",0])",
                                            R"(["audio-control","new-sequence",1])"}));
  data("opus", start_meta(5));
  dispatch({S("audio-worker-failed"), S("again")});
  dispatch({S("audio-capabilities"), H({{"send", B(true)}, {"encoders", A({S("opus")})}})});
  // Once forwarding is disabled for the session, a new stream, a second failure and new
  // capabilities send nothing, and only one disabled line is logged.
  EXPECT_TRUE(peer.drain().empty());
  EXPECT_FALSE(seen(*client).speaker().forwarding());
  const auto lines = capture.take_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("speaker forwarding disabled for this session") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(any_line_has(lines,
                           "WARN  [nolv::client::client] speaker forwarding disabled for "
                           "this session: Opus decoder: corrupted stream"));
}

TEST_F(AudioSessionTest, AStoppedWorkerDisablesOnTheNextCommand) {
  LogCapture capture;
  negotiate();
  // With the context gone, the channel's receiver is destroyed, so the reset queued by the next
  // start finds the channel closed.
  held->reset();  // the worker's end of the channel is gone
  data("opus", start_meta(1));
  EXPECT_FALSE(seen(*client).speaker().has_worker());
  EXPECT_TRUE(any_line_has(capture.take_lines(),
                           "speaker forwarding disabled for this session: audio worker stopped "
                           "while queuing reset"));
}

TEST(AudioDataReader, ExtraPayloadsMetadataAndMalformedPackets) {
  const std::string head = base64_encode(Bytes{'O', 'p', 'u', 's'});
  // Item 2, the payload, is base64 text. The metadata's codec becomes stream_codec, while item 1
  // stays the codec.
  Packet list = packet_of({S("sound-data"), S("opus"), S(head),
                           H({{"sequence", I(4)},
                              {"start-of-stream", B(true)},
                              {"codec", S("vorbis")},
                              {"timestamp", I(10)}}),
                           A({S(""), I(3), S(head)})});
  Result<AudioData> read = read_audio_data(list);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->codec, "opus");
  EXPECT_EQ(read->stream_codec, "vorbis");
  EXPECT_EQ(read->sequence, 4u);
  EXPECT_TRUE(read->start_of_stream);
  EXPECT_FALSE(read->end_of_stream);
  EXPECT_EQ(read->timestamp, 10u);
  EXPECT_EQ(read->duration, std::nullopt);
  EXPECT_EQ(std::move(read->payload).decode(), (Bytes{'O', 'p', 'u', 's'}));
  // Every list entry is a payload, even one that holds nothing.
  ASSERT_EQ(read->extra.size(), 3u);
  EXPECT_FALSE(read->extra_is_single);
  EXPECT_EQ(std::move(read->extra[2]).decode(), (Bytes{'O', 'p', 'u', 's'}));

  // A fifth item that is not a list is kept as a single extra payload.
  Packet single = packet_of({S("audio-data"), S("opus"), S(""), S("not a map"), S("")});
  read = read_audio_data(single);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->extra_is_single);
  EXPECT_EQ(read->sequence, std::nullopt);  // metadata that is no map has no keys
  EXPECT_EQ(read->stream_codec, std::nullopt);

  Packet three = packet_of({S("audio-data"), S("opus"), S("")});
  read = read_audio_data(three);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.message(), "audio-data packet has fewer than four fields");
}

// audio_worker_body(nullptr) gives a worker whose probe fails here, so the client comes up without
// a worker and offers neither audio nor av-sync in its hello.
TEST(AudioProbeSession, AFailedProbeLeavesTheSessionWithoutSpeakerForwarding) {
  SocketPeer peer;
  LogCapture capture;
  auto client = Client::create(
      ClientContext{EventLoopProxy(), {}, nullptr, {{}, audio_worker_body(nullptr), {}}},
      peer.make_transport(), "t", std::nullopt, std::nullopt);
  EXPECT_TRUE(any_line_has(capture.take_lines(),
                           "WARN  [nolv::client::client] speaker forwarding unavailable: "));
  EXPECT_FALSE(seen(*client).speaker().has_worker());
  EXPECT_FALSE(hello_capabilities(*client, std::nullopt).contains("audio"));
  EXPECT_FALSE(hello_capabilities(*client, std::nullopt).contains("av-sync"));
}

}  // namespace
}  // namespace nolv
