@echo off
rem Sample reports, added by SP2. "enable DIR" is the component's PostInstall
rem script and "disable DIR" its PreUninstall script, which runs while this
rem file is still there.
setlocal
set "dir=%~2"
if "%~1"=="enable" (
  if not exist "%dir%\var\" mkdir "%dir%\var"
  if not exist "%dir%\var\" exit /b 4
  >"%dir%\var\reports.enabled" echo reports enabled by SP2
  if errorlevel 1 exit /b 4
  echo reports: enabled ^(var\reports.enabled^)
  exit /b 0
)
if "%~1"=="disable" (
  if exist "%dir%\var\reports.enabled" del /f /q "%dir%\var\reports.enabled"
  if exist "%dir%\var\reports.enabled" exit /b 4
  echo reports: disabled ^(var\reports.enabled removed^)
  exit /b 0
)
echo usage: report.cmd enable^|disable DIR
exit /b 2
