-- The installation script of the sample payload: it logs, keeps a
-- setting, chooses a locale among the languages it offers, shows its
-- wizard page (not in a silent run) and says where its files were
-- extracted.
Log("installing the sample")
InitializeLocale(1033, 1031, 1036, 1040, 1041)
ShowUI{file="welcome.html", page="welcome", title="Pelqar Setup"}
SaveSetting("sample_state", "installed")
Log("language " .. A(GetSetting("language", "ENU")) ..
    ", files in " .. A(GetSetting("extraction_dir", "")))
