// The trend's words. Where the window has a word it is used (測量值, 地址,
// 上限警報, 下限警報); the rest are the usual Traditional Chinese terms, as
// every text an operator reads in this program is Chinese. Mnemonics and
// units stay as the meter names them.
#pragma once

#include <QString>

inline const QString TrendTitleText = QStringLiteral("測量值 趨勢圖");
inline const QString TrendMenuText = QStringLiteral("趨勢圖…");
inline const QString ValueText = QStringLiteral("測量值");
inline const QString AddressText = QStringLiteral("地址 %1");
inline const QString HighAlarmText = QStringLiteral("上限警報");
inline const QString LowAlarmText = QStringLiteral("下限警報");
inline const QString LinkLostText = QStringLiteral("通訊中斷");
inline const QString SpanTexts[] = {QStringLiteral("1 分鐘"), QStringLiteral("10 分鐘"),
                                    QStringLiteral("1 小時"), QStringLiteral("全部")};
inline const QString PauseText = QStringLiteral("暫停");
inline const QString FollowText = QStringLiteral("跟隨");
inline const QString LiveText = QStringLiteral("即時");
inline const QString FileMenuText = QStringLiteral("檔案");
inline const QString OpenText = QStringLiteral("開啟記錄…");
inline const QString SaveText = QStringLiteral("儲存圖片…");
inline const QString CloseText = QStringLiteral("關閉");
inline const QString TimeText = QStringLiteral("時間");
inline const QString ReadingText = QStringLiteral("讀取 %1…");
inline const QString RowsText = QStringLiteral("記錄 %1：%2 行");
inline const QString SkippedText = QStringLiteral("，略過 %1 行");
inline const QString CannotOpenText = QStringLiteral("無法開啟 %1");
// ... and why: what the path is instead of a file, or the system's words.
inline const QString BecauseText = QStringLiteral("：%1");
inline const QString NotAFileText = QStringLiteral("不是一般檔案（%1）");
inline const QString DirectoryText = QStringLiteral("目錄");
inline const QString FifoText = QStringLiteral("FIFO");
inline const QString CharacterDeviceText = QStringLiteral("字元裝置");
inline const QString BlockDeviceText = QStringLiteral("區塊裝置");
inline const QString SocketText = QStringLiteral("socket");
inline const QString CannotSaveText = QStringLiteral("無法儲存 %1");
inline const char *const MarkNames[] = {"Acder", "Disph", "Displ"};
