@echo off
rem PreInstall script of the sample patch: keeps a copy of the configuration
rem that the patch replaces. Arguments: component, installation directory.
setlocal
set "component=%~1"
set "dir=%~2"
if not exist "%dir%\conf\server.conf" (
  echo pre-install %component%: no configuration in %dir%
  exit /b 3
)
copy /y "%dir%\conf\server.conf" "%dir%\conf\server.conf.before-SP1" >nul
if errorlevel 1 exit /b 4
echo pre-install %component%: configuration saved as conf\server.conf.before-SP1
exit /b 0
