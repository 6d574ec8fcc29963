@echo off
rem Sample tools, revision 2: shows the component revisions that the
rem installation's manifest records.
rem The lines are split by for /f alone: what the manifest holds is shown,
rem never run.
setlocal enabledelayedexpansion
set "dir=%~dp0.."
echo Kelvane Sample Server tools, revision 2
set "component="
for /f "usebackq tokens=1,* delims==" %%a in ("%dir%\.manifest.hive") do (
  if "%%a"==".core" set "component=core"
  if "%%a"==".web" set "component=web"
  if "%%a"==".tools" set "component=tools"
  if "%%a"==".reports" set "component=reports"
  if "%%a"=="..CurrentRevision" echo   !component! revision %%b
)
exit /b 0
