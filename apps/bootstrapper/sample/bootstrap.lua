-- The installation script of the sample payload: it logs, keeps a
-- setting, chooses a locale among the languages it offers and says
-- where its files were extracted.
Log("installing the sample")
InitializeLocale(1033, 1031, 1036, 1040, 1041)
SaveSetting("sample_state", "installed")
Log("language " .. A(GetSetting("language", "ENU")) ..
    ", files in " .. A(GetSetting("extraction_dir", "")))
