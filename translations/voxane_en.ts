<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_TW">
<context>
    <name>AboutBox</name>
    <message>
        <source>關於 nuvexalauncher</source>
        <translation>About nuvexalauncher</translation>
    </message>
    <message>
        <source>nuvexalauncher, 1.0 版</source>
        <translation>nuvexalauncher, version 1.0</translation>
    </message>
    <message>
        <source>VOXANE 遊戲下載器 1.12.20</source>
        <translation>VOXANE Downloader 1.12.20</translation>
    </message>
    <message>
        <source>確定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>LumoraOnline下載器</source>
        <translation>LumoraOnline Downloader</translation>
    </message>
    <message>
        <source>VOXANE 已安裝完成，可以開始遊戲。</source>
        <translation>VOXANE is installed and ready to play.</translation>
    </message>
    <message>
        <source>VOXANE 下載未完成。</source>
        <translation>The VOXANE download did not finish.</translation>
    </message>
    <message>
        <source>遊戲檔案檢查完畢，檔案完好。</source>
        <translation>The game files are checked and sound.</translation>
    </message>
    <message>
        <source>遊戲檔案檢查完畢，仍有檔案損壞。</source>
        <translation>The game files are checked; some are still damaged.</translation>
    </message>
</context>
<context>
    <name>QtHost</name>
    <message>
        <source>是(&amp;Y)</source>
        <translation>&amp;Yes</translation>
    </message>
    <message>
        <source>否(&amp;N)</source>
        <translation>&amp;No</translation>
    </message>
    <message>
        <source>確定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Shell</name>
    <message>
        <source>LumoraOnline下載器</source>
        <translation>LumoraOnline Downloader</translation>
    </message>
    <message>
        <source>部署設定無法使用，程序無法啟動。

%1</source>
        <translation>The deployment settings cannot be used; the program cannot start.

%1</translation>
    </message>
    <message>
        <source>確定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>SplashMenu</name>
    <message>
        <source>不限速</source>
        <translation>No limit</translation>
    </message>
    <message>
        <source>選單</source>
        <translation>Menu</translation>
    </message>
    <message>
        <source>下載限速</source>
        <translation>Download limit</translation>
    </message>
    <message>
        <source>上傳限速</source>
        <translation>Upload limit</translation>
    </message>
    <message>
        <source>檢查並修復遊戲檔案</source>
        <translation>Check and repair game files</translation>
    </message>
    <message>
        <source>開啟安裝資料夾</source>
        <translation>Open install folder</translation>
    </message>
    <message>
        <source>語言 (Language)</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>關於</source>
        <translation>About</translation>
    </message>
    <message>
        <source>繼續下載</source>
        <translation>Resume download</translation>
    </message>
    <message>
        <source>暫停下載</source>
        <translation>Pause download</translation>
    </message>
    <message>
        <source>移動安裝資料夾</source>
        <translation>Move install folder</translation>
    </message>
    <message>
        <source>解除安裝遊戲</source>
        <translation>Uninstall game</translation>
    </message>
</context>
<context>
    <name>SplashRenderer</name>
    <message>
        <source>版本: v 1.12.20</source>
        <translation>Version: v 1.12.20</translation>
    </message>
</context>
</TS>
