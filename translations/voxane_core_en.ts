<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_TW">
<context>
    <name>Core</name>
    <message>
        <source>下載完成</source>
        <translation>Download complete</translation>
    </message>
    <message>
        <source>目前進度: %1 M / %2 M</source>
        <translation>Progress: %1 M / %2 M</translation>
    </message>
    <message>
        <source>全部處理完畢</source>
        <translation>All done</translation>
    </message>
    <message>
        <source>前製作業: %1 / %2
</source>
        <translation>Preparing: %1 / %2
</translation>
    </message>
    <message>
        <source>下載失敗
</source>
        <translation>Download failed
</translation>
    </message>
    <message>
        <source>
全部處理完畢
</source>
        <translation>
All done
</translation>
    </message>
    <message>
        <source>無法載入種子檔 %1: %2</source>
        <translation>Cannot load the torrent file %1: %2</translation>
    </message>
    <message>
        <source>無法寫入檔案: %1</source>
        <translation>Cannot write the file: %1</translation>
    </message>
    <message>
        <source> [下載速度: %1 mb/s]
剩餘時間: %2小時%3分%4秒</source>
        <translation> [speed: %1 mb/s]
Time left: %2 h %3 min %4 s</translation>
    </message>
    <message>
        <source> [下載速度: %1 mb/s]
剩餘時間: --小時--分--秒</source>
        <translation> [speed: %1 mb/s]
Time left: -- h -- min -- s</translation>
    </message>
    <message>
        <source>檔案完成: %1 / %2
</source>
        <translation>Files done: %1 / %2
</translation>
    </message>
    <message>
        <source>另一個下載器正在使用安裝資料夾,等待中…
</source>
        <translation>Another downloader is using the install folder, waiting…
</translation>
    </message>
    <message>
        <source>無法鎖定安裝資料夾,請確認安裝目錄可以寫入後再試一次</source>
        <translation>Cannot lock the install folder. Make sure the install folder is writable, then try again.</translation>
    </message>
    <message>
        <source>%1 秒後重新嘗試</source>
        <translation>retrying in %1 s</translation>
    </message>
    <message>
        <source>下載未完成: %1</source>
        <translation>Download not finished: %1</translation>
    </message>
    <message>
        <source>安裝檔解壓縮失敗</source>
        <translation>Extracting the archive failed</translation>
    </message>
    <message>
        <source>%1 秒後從頭重新下載</source>
        <translation>downloading again from the start in %1 s</translation>
    </message>
    <message>
        <source>安裝檔解壓縮失敗,請確認安裝目錄可以寫入且空間足夠後再試一次</source>
        <translation>Extracting the archive failed. Make sure the install folder is writable and has enough space, then try again.</translation>
    </message>
    <message>
        <source>全部處理完畢
</source>
        <translation>All done
</translation>
    </message>
    <message>
        <source>連線逾時</source>
        <translation>The connection timed out</translation>
    </message>
    <message>
        <source>找不到伺服器</source>
        <translation>Server not found</translation>
    </message>
    <message>
        <source>無法連線到伺服器</source>
        <translation>Cannot connect to the server</translation>
    </message>
    <message>
        <source>伺服器憑證驗證失敗</source>
        <translation>The server certificate could not be verified</translation>
    </message>
    <message>
        <source>安全連線失敗</source>
        <translation>The secure connection failed</translation>
    </message>
    <message>
        <source>重新導向次數過多</source>
        <translation>Too many redirects</translation>
    </message>
    <message>
        <source>拒絕不安全的重新導向</source>
        <translation>An unsafe redirect was refused</translation>
    </message>
    <message>
        <source>連線中斷</source>
        <translation>The connection was broken</translation>
    </message>
    <message>
        <source>網路錯誤 (代碼 %1)</source>
        <translation>Network error (code %1)</translation>
    </message>
    <message>
        <source>目前進度: 0.00 M / 0.00 M [下載速度: 0.00 mb/s]
剩餘時間: --小時--分--秒</source>
        <translation>Progress: 0.00 M / 0.00 M [speed: 0.00 mb/s]
Time left: -- h -- min -- s</translation>
    </message>
    <message>
        <source>已暫停下載
</source>
        <translation>Download paused
</translation>
    </message>
    <message>
        <source>伺服器回應 HTTP %1</source>
        <translation>The server answered HTTP %1</translation>
    </message>
    <message>
        <source>您今日嘗試下載次數太多,請稍後再下載</source>
        <translation>You have tried to download too many times today. Please download again later.</translation>
    </message>
    <message>
        <source>伺服器沒有提供檔案大小</source>
        <translation>The server did not give the file size</translation>
    </message>
    <message>
        <source>伺服器回應的範圍不符</source>
        <translation>The server answered with the wrong range</translation>
    </message>
    <message>
        <source>傳輸提前結束,檔案不完整</source>
        <translation>The transfer ended early; the file is incomplete</translation>
    </message>
    <message>
        <source>本機檔案比伺服器上的檔案大</source>
        <translation>The local file is larger than the file on the server</translation>
    </message>
    <message>
        <source>無法寫入檔案</source>
        <translation>Cannot write the file</translation>
    </message>
    <message>
        <source>下載已停止</source>
        <translation>Download stopped</translation>
    </message>
    <message>
        <source>無法使用的下載位址</source>
        <translation>Unusable download address</translation>
    </message>
    <message>
        <source>讀取安裝檔目錄
</source>
        <translation>Reading the archive index
</translation>
    </message>
    <message>
        <source>檢查遊戲檔案: %1 / %2
</source>
        <translation>Checking game files: %1 / %2
</translation>
    </message>
    <message>
        <source>已檢查 %1 M / %2 M
</source>
        <translation>Checked %1 M / %2 M
</translation>
    </message>
    <message>
        <source>更新遊戲檔案: %1 / %2
</source>
        <translation>Updating game files: %1 / %2
</translation>
    </message>
    <message>
        <source>已下載 %1 M / %2 M
</source>
        <translation>Downloaded %1 M / %2 M
</translation>
    </message>
    <message>
        <source>安裝檔清單與設定不符</source>
        <translation>The file list of the archive does not match the configuration</translation>
    </message>
    <message>
        <source>下載的遊戲檔案未通過檢查</source>
        <translation>A downloaded game file failed its check</translation>
    </message>
    <message>
        <source>修復遊戲檔案: %1 / %2
</source>
        <translation>Repairing game files: %1 / %2
</translation>
    </message>
    <message>
        <source>已下載 %1 M
</source>
        <translation>Downloaded %1 M
</translation>
    </message>
    <message>
        <source>檢查已停止
</source>
        <translation>Check stopped
</translation>
    </message>
    <message>
        <source>修復完畢,已修復 %1 個檔案
</source>
        <translation>Repair done, %1 file(s) repaired
</translation>
    </message>
    <message>
        <source>檢查完畢,遊戲檔案完好
</source>
        <translation>Check done, the game files are sound
</translation>
    </message>
    <message>
        <source>檢查完畢,有 %1 個檔案損壞
</source>
        <translation>Check done, %1 file(s) damaged
</translation>
    </message>
    <message>
        <source>檢查未能完成
</source>
        <translation>The check could not be completed
</translation>
    </message>
    <message>
        <source>解壓縮進度：%1 / %2</source>
        <translation>Extracting: %1 / %2</translation>
    </message>
    <message>
        <source>正在移除新版本不再使用的檔案：%1 / %2</source>
        <translation>Removing files the new version no longer uses: %1 / %2</translation>
    </message>
    <message>
        <source>請先選擇遊戲下載安裝路徑
[最小需求：%1 GB]


[是]繼續 / [否]取消下載並關閉程序]</source>
        <translation>Please choose where to download and install the game first
[At least: %1 GB]


[Yes] continue / [No] cancel the download and close the program]</translation>
    </message>
    <message>
        <source>您選擇的目錄空間不足,請確認您有足夠空間大小
[最小需求：%1 GB]
您要重新選則下載安裝目錄嗎？


[是]重新選擇目錄 / [否]取消下載並關閉程序]</source>
        <translation>The folder you chose does not have enough free space
[At least: %1 GB]
Do you want to choose another install folder?


[Yes] choose another folder / [No] cancel the download and close the program]</translation>
    </message>
    <message>
        <source>無法讀取遊戲的下載設定，請稍後再試。
如果問題持續發生，請聯絡客服。</source>
        <translation>Cannot read the game's download settings. Please try again later.
If the problem goes on, please contact customer service.</translation>
    </message>
    <message>
        <source>伺服器傳回的下載設定無法使用</source>
        <translation>The server's download settings cannot be used</translation>
    </message>
    <message>
        <source>遊戲將直接安裝到您的家目錄：
</source>
        <translation>The game will be installed directly into your home folder:
</translation>
    </message>
    <message>
        <source>您選擇的資料夾中已有其他檔案，遊戲將與它們放在一起：
</source>
        <translation>The folder you chose already holds other files; the game will be placed beside them:
</translation>
    </message>
    <message>
        <source>


[是]安裝到這個資料夾 / [否]重新選擇目錄</source>
        <translation>


[Yes] install into this folder / [No] choose another folder</translation>
    </message>
    <message>
        <source>無法建立安裝資料夾：
</source>
        <translation>Cannot create the install folder:
</translation>
    </message>
    <message>
        <source>正在重新嘗試…</source>
        <translation>retrying now…</translation>
    </message>
    <message>
        <source>安裝路徑選擇</source>
        <translation>Install folder</translation>
    </message>
    <message>
        <source>提醒</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>請選擇下載安裝路徑...</source>
        <translation>Choose the download and install folder...</translation>
    </message>
    <message>
        <source>錯誤</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>安裝路徑確認</source>
        <translation>Confirm the install folder</translation>
    </message>
    <message>
        <source>%1，%2</source>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>安裝檔大小與設定不符</source>
        <translation>The archive's size is not the one the configuration gives</translation>
    </message>
    <message>
        <source>安裝檔 SHA-256 與設定不符</source>
        <translation>The archive's SHA-256 is not the one the configuration gives</translation>
    </message>
    <message>
        <source>無法讀取下載的安裝檔</source>
        <translation>Cannot read the downloaded archive</translation>
    </message>
    <message>
        <source>正在檢查安裝檔 SHA-256…
</source>
        <translation>Checking the archive's SHA-256…
</translation>
    </message>
    <message>
        <source>%1,請稍後再試一次</source>
        <translation>%1, please try again later</translation>
    </message>
    <message>
        <source>已複製 %1 M / %2 M
</source>
        <translation>Copied %1 M / %2 M
</translation>
    </message>
    <message>
        <source>檢查遊戲檔案
</source>
        <translation>Checking the game files
</translation>
    </message>
    <message>
        <source>移動安裝資料夾
</source>
        <translation>Moving the install folder
</translation>
    </message>
    <message>
        <source>移動安裝資料夾: 複製遊戲檔案
</source>
        <translation>Moving the install folder: copying the game files
</translation>
    </message>
    <message>
        <source>移動安裝資料夾: 刪除舊的資料夾
</source>
        <translation>Moving the install folder: deleting the old folder
</translation>
    </message>
    <message>
        <source>解除安裝遊戲</source>
        <translation>Uninstall game</translation>
    </message>
    <message>
        <source>確定要從以下資料夾解除安裝遊戲嗎？
%1

您自己建立或修改過的檔案會保留。


[是]解除安裝 / [否]取消]</source>
        <translation>Uninstall the game from this folder?
%1

Files you made or changed yourself are kept.


[Yes] uninstall / [No] cancel]</translation>
    </message>
    <message>
        <source>遊戲已解除安裝。</source>
        <translation>The game is uninstalled.</translation>
    </message>
    <message>
        <source>
以下您的檔案已保留在 %1：%2</source>
        <translation>
These files of yours stay in %1:%2</translation>
    </message>
    <message>
        <source>無法解除安裝遊戲，請稍後再試一次。</source>
        <translation>The game could not be uninstalled. Please try again later.</translation>
    </message>
    <message>
        <source>遊戲已經在這個資料夾中：
%1</source>
        <translation>The game is already in this folder:
%1</translation>
    </message>
    <message>
        <source>新的資料夾不能在目前的安裝資料夾之中：
%1</source>
        <translation>The new folder cannot be inside the current install folder:
%1</translation>
    </message>
    <message>
        <source>請選擇一個新的或空的資料夾：
%1</source>
        <translation>Please choose a new or empty folder:
%1</translation>
    </message>
    <message>
        <source>您選擇的目錄空間不足：
%1</source>
        <translation>The folder you chose has too little free space:
%1</translation>
    </message>
    <message>
        <source>另一個下載器正在使用安裝資料夾，請稍後再試一次。</source>
        <translation>Another downloader is using the install folder. Please try again later.</translation>
    </message>
    <message>
        <source>無法移動安裝資料夾，遊戲仍在原來的資料夾中：
%1</source>
        <translation>The install folder could not be moved; the game is still in its old folder:
%1</translation>
    </message>
    <message>
        <source>請選擇新的安裝路徑...</source>
        <translation>Choose the new install folder...</translation>
    </message>
    <message>
        <source>遊戲已移至：
%1</source>
        <translation>The game was moved to:
%1</translation>
    </message>
    <message>
        <source>移動安裝資料夾</source>
        <translation>Move install folder</translation>
    </message>
    <message>
        <source>遊戲已移至新的安裝資料夾
</source>
        <translation>The game was moved to its new install folder
</translation>
    </message>
    <message>
        <source>
…</source>
        <translation>
…</translation>
    </message>
</context>
</TS>
