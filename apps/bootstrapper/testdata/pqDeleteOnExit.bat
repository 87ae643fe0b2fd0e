:try_again
IF NOT EXIST "C:\Setup\50%%off\setup.exe" GOTO last_breath
DEL /Q /F "C:\Setup\50%%off\setup.exe"
ECHO file still exists >> %temp%\pqDeleteOnExit.log
GOTO try_again
:last_breath
