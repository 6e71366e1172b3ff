// The packets the client knows, as one vocabulary: each server packet and internal event is a
// `PacketKind`, and each name and alias it goes by is spelled once, in the table behind
// `packet_kind`. The reader, the decode thread and the dispatcher route by kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolv {

enum class PacketKind : std::uint8_t {
  Unknown,  // a name of none of the kinds below
  // From the server.
  Hello,
  Challenge,
  AudioCapabilities,
  AudioData,
  EncodingSet,
  StartupComplete,
  NewWindow,
  NewOverrideRedirect,
  WindowMoveResize,
  WindowResized,
  ConfigureOverrideRedirect,
  InitiateMoveResize,
  RaiseWindow,
  ShowDesktop,
  PointerPosition,
  PointerGrab,
  PointerUngrab,
  LostWindow,
  SettingChange,
  Bell,
  CursorData,
  CursorDefault,
  NotifyShow,
  NotifyClose,
  WindowIcon,
  WindowMetadata,
  ServerEvent,
  Draw,
  EndOfStream,
  Ping,
  PingEcho,
  SetClipboardEnabled,
  ClipboardToken,
  ClipboardData,
  ClipboardRequest,
  ClipboardContents,
  ClipboardContentsNone,
  ClipboardPendingRequests,
  Disconnect,
  // The program's own threads and the session itself.
  AudioLatency,
  AudioWorkerFailed,
  MakeWindows,
  ApplyWindowRequests,
  ShowCursorAndIcons,
  DrawDecoded,
  DrawFailed,
  PresentWindows,
  SendPing,
  CheckServer,
  SendLog,
  ChallengePassword,
  ChallengeCancel,
  ChallengeFallbackDialog,
  ClipboardChanged,
  TrayExit,
  TrayHostAppeared,
  Interrupt,
  ConnectionLost,
  InvalidPacket,
  ConnectResult,
  SessionSetupFailed,
};

inline constexpr std::size_t kPacketKinds =
    static_cast<std::size_t>(PacketKind::SessionSetupFailed) + 1;

// The kind a name stands for; Unknown for any other name.
PacketKind packet_kind(std::string_view name);

// The name the client itself gives a kind's packets: the first of its names.
std::string_view packet_name(PacketKind kind);

}  // namespace nolv
