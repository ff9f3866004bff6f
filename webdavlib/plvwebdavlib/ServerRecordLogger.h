#pragma once
// Diagnostic recorder of the server API library: a file-count text that the
// sync engine and the all-folder request fill while a count runs, and a
// server record of one sync pass (record text and full answers), sent to the
// log collector as information records when flushed or written.
// Switches (HKCU <product root>): "FileCountFlag", "ServerRecord"; absent or
// 0 = on, any other value = off. Not locked: callers serialise.
#include <cstddef>
#include <functional>
#include <string>

class ServerRecordLogger {
 public:
  static constexpr size_t kRecordLimit = 8'502'490;      // characters, each record text
  static constexpr size_t kFileCountLimit = 170'049'800;  // characters
  static constexpr size_t kPieceSize = 8'502'490;
  static constexpr int kPieceWaitMs = 200;

  // The process-wide instance, built on first use.
  static ServerRecordLogger& Instance();

  ServerRecordLogger();  // reads the two switches

  void AppendServerRecord(const std::u16string& text);
  void AppendFullMessage(const std::u16string& text);
  void AppendFileCount(const std::u16string& text);
  void StartFileCount();
  void FlushFileCount(bool inPieces);
  void SetFullMessage(bool wanted);
  void Finish();
  void WriteRecord(const std::u16string& name, bool nameFullMessage);

  bool IsCountRunning() const { return m_bCountRunning; }
  bool IsFileCountEnabled() const { return m_bFileCountEnabled; }
  bool IsServerRecordEnabled() const { return m_bServerRecordEnabled; }
  bool IsRecordFinished() const { return m_bRecordFinished; }
  const std::u16string& RecordText() const { return m_strRecord; }
  const std::u16string& FullMessageText() const { return m_strFullMessage; }
  static const std::u16string& FileCountText();

  // Where texts go (default: CVeskLogger::SendText, severity 5, field 6)
  // and how the pause between pieces is taken (default: sleep). Empty
  // functions restore the defaults.
  using Sender = std::function<void(const std::u16string& text)>;
  using Waiter = std::function<void(int ms)>;
  static void SetSender(Sender sender);
  static void SetWaiter(Waiter waiter);

 private:
  bool m_bCountRunning = false;
  bool m_bFileCountEnabled = false;
  std::u16string m_strRecord;
  std::u16string m_strFullMessage;
  bool m_bRecordFinished = false;
  bool m_bServerRecordEnabled = false;
  bool m_bFullMessageWanted = false;
};
