/*
 * Checks the mapping between wire names and PacketKind in both directions. packet_kind accepts
 * several spellings for one kind and gives Unknown for any other text. packet_name gives the one
 * name the client writes, and that name must read back as the same kind.
 */
#include "net/packet_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace nolv {
namespace {

// Matching is exact, so a capital letter or a trailing space gives Unknown.
TEST(PacketKind, AliasesNameTheSameKindAndOtherNamesNone) {
  const std::pair<std::string_view, PacketKind> cases[] = {
      {"sound-data", PacketKind::AudioData},
      {"window-create", PacketKind::NewWindow},
      {"window-destroy", PacketKind::LostWindow},
      {"window-draw", PacketKind::Draw},
      {"window-eos", PacketKind::EndOfStream},
      {"ping_echo", PacketKind::PingEcho},
      {"draw-failed", PacketKind::DrawFailed},
      {"connection-close", PacketKind::Disconnect},
      {"notification-show", PacketKind::NotifyShow},
      {"", PacketKind::Unknown},
      {"Draw", PacketKind::Unknown},  // names match byte for byte
      {"draw ", PacketKind::Unknown},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(packet_kind(name), kind) << name;
}

TEST(PacketKind, EveryKindHasANameThatReadsBackAsIt) {
  EXPECT_EQ(packet_name(PacketKind::Unknown), "");
  // Kinds are walked by number from 1 to kPacketKinds - 1, so every kind past Unknown needs a
  // nonempty name.
  for (std::size_t i = 1; i < kPacketKinds; ++i) {
    const auto kind = static_cast<PacketKind>(i);
    const std::string_view name = packet_name(kind);
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_EQ(packet_kind(name), kind) << name;
  }
  // The names the client itself writes.
  EXPECT_EQ(packet_name(PacketKind::DrawFailed), "decoding-failed");
  EXPECT_EQ(packet_name(PacketKind::PingEcho), "ping-echo");
  EXPECT_EQ(packet_name(PacketKind::LostWindow), "lost-window");
}

}  // namespace
}  // namespace nolv
