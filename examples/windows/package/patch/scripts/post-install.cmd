@echo off
rem PostInstall script of the sample product: notes the installed revision.
rem Arguments: component, revision, installation directory.
setlocal
set "component=%~1"
set "revision=%~2"
set "dir=%~3"
if not exist "%dir%\" (
  echo post-install %component%: no directory %dir%
  exit /b 3
)
if not exist "%dir%\var\" mkdir "%dir%\var"
if not exist "%dir%\var\" exit /b 4
>>"%dir%\var\history.log" echo %component% revision %revision% installed %DATE% %TIME%
if errorlevel 1 exit /b 4
echo post-install %component%: revision %revision% noted in var\history.log
exit /b 0
