#ifndef NET_TCPSERVER_NETCOMMANDHANDLER_H
#define NET_TCPSERVER_NETCOMMANDHANDLER_H

#include <cstdint>
#include <functional>
#include <string>

#include "net/connection/NetRFCReply.h"
#include "platform/Classes.h"
#include "platform/Collection.h"

class TNetCommand;
class TNetPeerThread;
class TNetTCPServer;

using TNetCommandEvent = std::function<void(TNetCommand& ACommand)>;

// One entry of the TCP server's command table: the command word it answers, how its
// arguments are split, and the reply it sends.
//
// Thread rule: set up before the server is activated; afterwards only read, by any number
// of peer threads at once.
class TNetCommandHandler : public TCollectionItem {
 public:
  // Name starts as the class name followed by the item's collection ID.
  explicit TNetCommandHandler(TCollection* ACollection = nullptr);

  char CmdDelimiter = ' ';
  std::string Command;
  bool Disconnect = false;
  bool Enabled = true;
  std::string Name;
  TNetCommandEvent OnCommand;
  char ParamDelimiter = ' ';
  bool ParseParams = true;
  std::int32_t ReplyExceptionCode = 0;
  TNetRFCReply& ReplyNormal() { return FReplyNormal; }
  const TNetRFCReply& ReplyNormal() const { return FReplyNormal; }
  TStringList Response;
  std::int32_t Tag = 0;

  std::string DisplayName() const override { return Name; }
  void SetDisplayName(const std::string& AValue) override { Name = AValue; }

  // The server whose table holds this handler, or nullptr.
  TNetTCPServer* Server() const;

  // True when ALine is this handler's command; it has then been handled on AThread (the
  // command run, its reply and response lines sent, the connection closed with Disconnect).
  // An exception of OnCommand becomes a reply when a reply code for exceptions is set here
  // or on the server; otherwise it goes on to the caller.
  virtual bool TryHandle(const std::string& ALine, TNetPeerThread* AThread);

 private:
  TNetRFCReply FReplyNormal;
};

// The command table of a TCP server, which owns it.
class TNetCommandHandlers : public TOwnedCollection {
 public:
  explicit TNetCommandHandlers(TNetTCPServer* AServer);

  TNetTCPServer* Server() const { return FServer; }
  TNetCommandHandler* Add();
  // Raises EListError "List index out of bounds (%d)".
  TNetCommandHandler* Items(std::int32_t Index) const;

 private:
  TNetTCPServer* FServer;
};

// One received line being handled; it exists only while its handler runs.
class TNetCommand : public TObject {
 public:
  TNetCommand() = default;
  TNetCommand(const TNetCommand&) = delete;
  TNetCommand& operator=(const TNetCommand&) = delete;

  TNetCommandHandler* Handler = nullptr;  // not owned
  // The arguments; each entry's attached number is its position in ArgumentText (see
  // ArgumentPosition).
  TStringList Arguments;
  bool ReplyPending = false;
  std::string ReceivedLine;
  TNetRFCReply CommandReply;
  TStringList ResponseLines;
  TNetPeerThread* OwnerThread = nullptr;  // not owned
  std::string ArgumentText;

  // Fires the handler's OnCommand, if set.
  virtual void RunHandler();
  // Sends CommandReply now (with the server's default text for its code when it has none)
  // and clears ReplyPending.
  void SendCommandReply();
};

// Splits AText at every blank; empty pieces are dropped. Each entry carries the 1-based
// position where its piece starts (ArgumentPosition).
void SplitAtBlanks(const std::string& AText, TStringList& VResult);
// Splits AText, trimmed, at every ADelimiter; pieces empty before trimming are dropped, the
// others added trimmed, each with the 1-based position in AText where its untrimmed piece
// starts.
void SplitAndTrim(const std::string& AText, char ADelimiter, TStringList& VResult);
// The position attached to entry AIndex by the splits above.
std::int32_t ArgumentPosition(const TStringList& AList, std::int32_t AIndex);

#endif  // NET_TCPSERVER_NETCOMMANDHANDLER_H
