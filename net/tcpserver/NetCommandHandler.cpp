#include "net/tcpserver/NetCommandHandler.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "net/tcpserver/NetTCPServer.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

// The argument lists carry each piece's position as the entry's attached number.
TObject* PositionTag(std::int32_t APosition) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the entry's number travels in its object slot
  return reinterpret_cast<TObject*>(static_cast<std::intptr_t>(APosition));
}

// The first ACount characters of AText equal APrefix, ignoring ASCII letter case.
bool StartsWithText(const std::string& AText, const std::string& APrefix) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

}  // namespace

std::int32_t ArgumentPosition(const TStringList& AList, std::int32_t AIndex) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(AList.Objects(AIndex)));
}

void SplitAtBlanks(const std::string& AText, TStringList& VResult) {
  VResult.Clear();
  std::size_t start = 0;  // 0-based start of the current piece
  for (std::size_t i = 0; i <= AText.size(); ++i) {
    if (i == AText.size() || AText[i] == ' ') {
      if (i > start) {
        VResult.AddObject(AText.substr(start, i - start),
                          PositionTag(static_cast<std::int32_t>(start) + 1));
      }
      start = i + 1;
    }
  }
}

void SplitAndTrim(const std::string& AText, char ADelimiter, TStringList& VResult) {
  VResult.Clear();
  // The trimmed text and where it starts in AText (1-based).
  std::size_t first = 0;
  while (first < AText.size() && static_cast<unsigned char>(AText[first]) <= ' ') {
    ++first;
  }
  std::size_t last = AText.size();
  while (last > first && static_cast<unsigned char>(AText[last - 1]) <= ' ') {
    --last;
  }
  if (first == last) {
    return;
  }
  const std::string text = AText.substr(first, last - first);
  const std::string delimiter(1, ADelimiter);
  std::int32_t pieceStart = 1;  // 1-based, in text
  for (;;) {
    const std::int32_t found = TextPosFrom(delimiter, text, pieceStart);
    if (found == 0) {
      break;
    }
    if (found > pieceStart) {
      VResult.AddObject(Trim(text.substr(pieceStart - 1, found - pieceStart)),
                        PositionTag(pieceStart + static_cast<std::int32_t>(first)));
    }
    pieceStart = found + 1;
  }
  if (pieceStart <= static_cast<std::int32_t>(text.size())) {
    VResult.AddObject(Trim(text.substr(pieceStart - 1)),
                      PositionTag(pieceStart + static_cast<std::int32_t>(first)));
  }
}

// ---------------------------------------------------------------------------------------
// TNetCommandHandler

TNetCommandHandler::TNetCommandHandler(TCollection* ACollection) : TCollectionItem(ACollection) {
  Name = "TNetCommandHandler" + IntToStr(ID());
}

TNetTCPServer* TNetCommandHandler::Server() const {
  const auto* handlers = dynamic_cast<const TNetCommandHandlers*>(Collection());
  return handlers != nullptr ? handlers->Server() : nullptr;
}

bool TNetCommandHandler::TryHandle(const std::string& ALine, TNetPeerThread* AThread) {
  const std::size_t n = Command.size();
  std::string argumentText;
  bool matched = SameText(ALine, Command);
  if (!matched) {
    if (CmdDelimiter != '\0') {
      matched = StartsWithText(ALine, Command + CmdDelimiter);
      argumentText = ALine.size() > n + 1 ? ALine.substr(n + 1) : std::string();
    } else {
      matched = StartsWithText(ALine, Command);
      argumentText = ALine.size() > n ? ALine.substr(n) : std::string();
    }
  }
  if (!matched) {
    return false;
  }

  auto command = std::make_unique<TNetCommand>();
  command->ReceivedLine = ALine;
  command->Handler = this;
  command->OwnerThread = AThread;
  command->ArgumentText = argumentText;
  command->Arguments.Clear();
  if (ParseParams) {
    if (ParamDelimiter == ' ') {
      SplitAtBlanks(command->ArgumentText, command->Arguments);
    } else {
      SplitAndTrim(command->ArgumentText, ParamDelimiter, command->Arguments);
    }
  }
  command->ReplyPending = true;
  command->CommandReply.Assign(&FReplyNormal);

  auto finish = [&]() {
    command.reset();
    if (Disconnect && AThread != nullptr && AThread->AcceptedConnection() != nullptr) {
      AThread->AcceptedConnection()->CloseConnection();
    }
  };
  try {
    bool raised = false;
    try {
      command->RunHandler();
    } catch (const std::exception& E) {
      if (!command->ReplyPending) {
        throw;
      }
      std::int32_t K = ReplyExceptionCode;
      if (K < 1 && Server() != nullptr) {
        K = Server()->ReplyExceptionCode;
      }
      if (K < 1) {
        throw;
      }
      command->CommandReply.SetCodeAndText(K, E.what());
      command->SendCommandReply();
      raised = true;
    }
    if (!raised) {
      if (command->ReplyPending) {
        command->SendCommandReply();
      }
      TNetTCPConnection* connection = AThread->AcceptedConnection();
      if (command->ResponseLines.Count() > 0) {
        connection->WriteDotStuffedLines(command->ResponseLines);
      } else if (Response.Count() > 0) {
        connection->WriteDotStuffedLines(Response);
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

// ---------------------------------------------------------------------------------------
// TNetCommandHandlers

TNetCommandHandlers::TNetCommandHandlers(TNetTCPServer* AServer)
    : TOwnedCollection(AServer,
                       [](TCollection* ACollection) -> TCollectionItem* {
                         return new TNetCommandHandler(ACollection);
                       }),
      FServer(AServer) {}

TNetCommandHandler* TNetCommandHandlers::Add() {
  return static_cast<TNetCommandHandler*>(TCollection::Add());
}

TNetCommandHandler* TNetCommandHandlers::Items(std::int32_t Index) const {
  return static_cast<TNetCommandHandler*>(TCollection::Items(Index));
}

// ---------------------------------------------------------------------------------------
// TNetCommand

void TNetCommand::RunHandler() {
  if (Handler != nullptr && Handler->OnCommand) {
    Handler->OnCommand(*this);
  }
}

void TNetCommand::SendCommandReply() {
  ReplyPending = false;
  if (Handler != nullptr && Handler->Server() != nullptr) {
    Handler->Server()->ReplyTexts().FillDefaultText(CommandReply);
  }
  OwnerThread->AcceptedConnection()->WriteReply(CommandReply);
}
