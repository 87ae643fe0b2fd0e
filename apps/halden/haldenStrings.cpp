/*
 * haldenStrings.cpp --
 *
 *    The add-in's fixed texts, its caption table and its English string
 *    resources.
 */
#include "halden/haldenStrings.h"

#include <mutex>

#include "platform/platComObj.h"
#include "platform/platResource.h"

const char16_t STR_GUESTCMD_SHARED[] = u"project command through a shared folder";
const char16_t STR_GUESTCMD_GUESTPATH[] = u"a guest path";
const char16_t STR_YES[] = u"Yes";
const char16_t STR_NO[] = u"No";
const char16_t STR_TERM_SHUTDOWN[] = u"Shutdown";
const char16_t STR_TERM_REVERT[] = u"Revert to Parent Snapshot";
const char16_t STR_TERM_SUSPEND[] = u"Suspend";
const char16_t STR_TERM_NOOP[] = u"No operation";
const char16_t STR_INSTANCE_ASK[] = u"Ask me when debugging";
const char16_t STR_INSTANCE_COUNT[] = u"<Enter count...>";
const char16_t STR_INSTANCE_PID[] = u"<Enter PID...>";
const char16_t STR_REPLAY_REMOTE[] = u"Remote";
const char16_t STR_REPLAY_LOCAL[] = u"Local";

const char16_t *const STR_BUTTON_ACTIONS[HALDEN_BUTTON_COUNT] = {
   u"StartDebug",      u"Replay",         u"AttachDebug",        u"ReplayAttach",
   u"RestartDebug",    u"StartNoDebug",   u"Record",             u"ReverseContinue",
   u"ReverseRunToCursor", u"TakeSnapshot", u"CancelDebug",       u"Configure",
   u"Help",            u"About",
};

const char16_t STR_BAR_CODE_WINDOW[] = u"code window";
const char16_t STR_BAR_PROCESSES_WINDOW[] = u"Processes Window";
const char16_t STR_BAR_THREADS_WINDOW[] = u"Threads Window";
const char16_t STR_BAR_DEBUG[] = u"Debu&g";
const char16_t STR_BAR_PROJECT[] = u"Project";
const char16_t STR_DEBUGGER_CONTEXT_MENUS[] = u"DebuggerContextMenus";

const char16_t STR_PRODUCT_KEY[] = u"Software\\Pelqar, Inc.\\Pelqar Benchra";
const char16_t STR_INSTALL_PATH_VALUE[] = u"InstallPath";
const char16_t STR_ADDIN_FOLDER[] = u"Tarnwick";
const char16_t STR_LIBRARY_FILE[] = u"tovi.dll";
const char16_t STR_TOOLS_DISABLE_SETTING[] = u"isolation.tools.dervask.disable";
const char16_t STR_EXE_EXTENSION[] = u".exe";
const char16_t STR_TARGET_PATH_MACRO[] = u"$(TargetPath)";

const char STR_MODULE_FILE[] = "halden.dll";
const char STR_SATELLITE_FILE[] = "halden-ja.dll";

const char16_t *const STR_GUEST_OS_NAMES[HALDEN_GUEST_OS_COUNT] = {
   u"Windows 7", u"Windows Vista", u"Windows XP", u"Windows Server 2003", u"Windows 2000",
   u"Windows 98",
};

/*
 * The environment's menu texts, with their ampersands, as the environment
 * shows them: one row per caption, columns English, Spanish, Italian,
 * French, German, Japanese.
 */
static const char *const haldenCaptionTable[CAPTION_COUNT][CAPTIONS_LANGUAGES] = {
   {"&Tools", "&Herramientas", "&Strumenti", "&Outils", "E&xtras", "ツール(&T)"},
   {"Ru&n To Cursor", "E&jecutar hasta el cursor", "Ese&gui fino al cursore", "Exécuter &jusqu'au curseur", "Ausführen b&is Cursor", "カーソル行の前まで実行(&N)"},
   {"&Debug", "&Depurar", "&Debug", "&Déboguer", "Debu&ggen", "デバッグ(&D)"},
   {"Attach to &Process...", "Asociar al &proceso...", "Connetti a &processo...", "Attache&r au processus...", "An den &Prozess anhängen...", "プロセスにアタッチ(&P)..."},
   {"&Detach All", "De&sasociar todo", "Disco&nnetti tutto", "&Détacher tout", "Alle &trennen", "すべてデタッチ(&D)"},
   {"Set Ne&xt Statement", "Esta&blecer instrucción siguiente", "Imposta istr&uzione successiva", "Définir l'instruction sui&vante", "Nächste Anweisung &festlegen", "次のステートメントの設定(&X)"},
   {"Brea&k All", "Interru&mpir todos", "&Interrompi tutto", "Interro&mpre tout", "Alle unte&rbrechen", "すべて中断(&K)"},
   {"&Restart", "Re&iniciar", "Ria&vvia", "Redém&arrer", "&Neu starten", "再起動(&R)"},
   {"&Start Debugging", "&Iniciar depuración", "Avvia de&bug", "Dé&marrer le débogage", "Debuggen &starten", "デバッグ開始(&S)"},
   {"Start Wit&hout Debugging", "Iniciar &sin depurar", "&Avvia senza eseguire debug", "Exécuter &sans débogage", "Starten &ohne Debuggen", "デバッグなしで開始(&H)"},
   {"Step &Into", "Paso a paso po&r instrucciones", "Esegui i&struzione", "&Pas à pas détaillé", "E&inzelschritt", "ステップ イン(&I)"},
   {"Step &Over", "Paso a paso por pr&ocedimientos", "Eseg&ui istruzione/routine", "Pas à pas pr&incipal", "Pro&zedurschritt", "ステップ オーバー(&O)"},
   {"Step Ou&t", "Paso a paso para sa&lir", "Esci da is&truzione/routine", "Pas à pas s&ortant", "Ausführen bis Rüc&ksprung", "ステップ アウト(&T)"},
   {"&Detach Process", "&Desasociar proceso", "&Disconnetti processo", "&Détacher le processus", "Prozess ab&trennen", "プロセスのデタッチ(&D)"},
   {"Debug", "Depurar", "Debug", "Déboguer", "Debuggen", "デバッグ"},
   {"&Freeze", "&Inmovilizar", "&Blocca", "Fi&ger", "&Sperren", "凍結(&F)"},
   {"Detach &when debugging stopped", "De&sasociar cuando se interrumpa la depuración", "Disconnetti al termine del deb&ug", "Détacher &lorsque le débogage est arrêté", "&Nach Beenden des Debuggens trennen", "デバッグの停止時にデタッチ(&W)"},
   {"&Switch To Thread", "&Cambiar a subproceso", "&Passa al thread", "&Basculer vers le Thread", "Zu &Thread wechseln", "スレッドに切り替え(&S)"},
   {"Start", "Iniciar", "Avvia", "Dé&marrer", "Debuggen", "デバッグ開始(&S)"},
   {"Start new instance", "I&niciar nueva instancia", "&Avvia nuova istanza", "Démarrer une &nouvelle instance", "Neue Instanz &starten", "新しいインスタンスを開始(&S)"},
   {"Step Into new instance", "&Ir a nueva instancia", "Esegui istruzione nuova &istanza", "Pas à pas &détaillé dans la nouvelle instance", "&In neue Instanz springen", "新しいインスタンスにステップ イン(&I)"},
   {"Set as St&artUp Project", "E&stablecer como proyecto de inicio", "&Imposta come progetto di avvio", "Définir comme projet de démarra&ge", "Als S&tartprojekt festlegen", "スタートアップ プロジェクトに設定(&A)"},
   {"Project", "&Proyecto", "&Progetto", "&Projet", "&Projekt", "プロジェクト(&P)"},
};

HaldenCaptionLanguage
HaldenStrings_CaptionLanguage(uint32_t localeId)
{
   switch (localeId) {
   case 3082:
      return CAPTIONS_SPANISH;
   case 1040:
      return CAPTIONS_ITALIAN;
   case 1036:
      return CAPTIONS_FRENCH;
   case 1031:
      return CAPTIONS_GERMAN;
   case 1041:
      return CAPTIONS_JAPANESE;
   default:
      return CAPTIONS_ENGLISH;
   }
}

const std::u16string &
HaldenStrings_Caption(HaldenCaptionLanguage language, HaldenCaption caption)
{
   /* Made once, before any reader can see it, and never changed. */
   static const auto *wide = [] {
      auto *table = new std::u16string[CAPTION_COUNT][CAPTIONS_LANGUAGES];
      for (int c = 0; c < CAPTION_COUNT; c++) {
         for (int l = 0; l < CAPTIONS_LANGUAGES; l++) {
            table[c][l] = PlatCom_Utf16FromUtf8(haldenCaptionTable[c][l]);
         }
      }
      return table;
   }();
   return wide[caption][language];
}

void
GetIDECaptions(uint32_t localeId, std::u16string captions[CAPTION_COUNT])
{
   HaldenCaptionLanguage language = HaldenStrings_CaptionLanguage(localeId);
   for (int c = 0; c < CAPTION_COUNT; c++) {
      captions[c] = HaldenStrings_Caption(language, static_cast<HaldenCaption>(c));
   }
}

/* The add-in's string resources (their wording is the add-in's own). */
static const HaldenStringRow haldenStringResources[] = {
   {101, "Pelqar"},
   {110, "Guest Command"},
   {112, "Shared Folders"},
   {151, "Add a file or folder"},
   {152, "Remove the selected file or folder"},
   {155, "Host File or Folder"},
   {156, "Guest Destination"},
   {157, "<Browse for a folder...>"},
   {158, "<Browse for files...>"},
   {113, "Folders of the host shared with the guest while debugging: share name=host folder, entries separated by ';'."},
   {114, "Remote Debug Monitor"},
   {115, "The path on the host of the remote debugging monitor program that is started in the guest."},
   {116, "Virtual Machine"},
   {117, "The configuration file of the virtual machine to use."},
   {119, "Whether the virtual machine is reverted to its parent snapshot before debugging starts."},
   {120, "Termination Mode"},
   {121, "What is done with the virtual machine when live debugging ends."},
   {122, "Copy Files"},
   {123, "Files copied from the host into the guest before debugging: host file=guest folder, entries separated by ';'."},
   {124, "Pre-debug Command Line"},
   {125, "Commands run on the host before live debugging starts, separated by ';'."},
   {134, "All Configurations"},
   {137, "Pelqar Debugger"},
   {141, "The remote debugging monitor is not running in the guest, and it cannot be started in a guest of this kind: start it in the guest by hand."},
   {143, "Do not revert"},
   {144, "Revert to the parent snapshot before starting"},
   {145, "Power off"},
   {146, "Do nothing"},
   {147, "Revert to the parent snapshot"},
   {148, "Suspend"},
   {162, "The development environment offers no command bars: the debugger's commands are not available in this session."},
   {169, "%1: %2"},
   {192, "The debugger add-in is connected."},
   {193, "The debugger add-in could not be connected."},
   {194, "The debugger add-in is disconnected."},
   {195, "The debugger add-in could not be disconnected."},
   {199, "An internal error occurred; see the log file for details."},
   {200, "The debugger add-in could not open a log file in the temporary folder; it runs without a log."},
   {201, "%1(%2!d!): error 0x%3!08X!"},
   {202, "The remote debugging monitor (process %1!d!) was stopped."},
   {203, "A remote debugging monitor is already running in the guest. Use it? (Yes: use the running monitor; No: start another one; Cancel: stop.)"},
   {215, "Sharing the host folder %1 with the guest as %2."},
   {216, "The monitor's folder could not be shared with the guest"},
   {217, "Starting a remote debugging monitor in the guest."},
   {224, "Running %1 %2 in the guest."},
   {225, "The remote debugging monitor could not be started in the guest"},
   {228, "Using the remote debugging monitor that runs in the guest."},
   {230, "Post-debug Command Line"},
   {231, "Commands run on the host after live debugging ends, separated by ';'."},
   {232, "A program in the guest"},
   {233, "The project's program, through a shared folder"},
   {235, "The program to debug: the project's own program run from a shared folder, or a command line in the guest."},
   {237, "Removing the monitor's shared folder"},
   {239, "The shared folder %1 could not be removed: %2"},
   {248, "The virtual machine could not be opened"},
   {250, "The remote debugging monitor (process %1!d!) could not be stopped: %2"},
   {251, "Preparing the remote debugging monitor in the guest."},
   {252, "The guest's processes could not be listed"},
   {254, "The virtual machine's name could not be read"},
   {255, "Pelqar Debugger 1.0"},
   {256, "The guest's name could not be read"},
   {257, "The connection to the host could not be made"},
   {264, "The process id of the remote debugging monitor could not be read"},
   {276, "Monitor Name"},
   {277, "The name under which the remote debugging monitor runs in the guest."},
   {279, "The guest's operating system could not be read"},
   {291, "Cancelled by the user."},
   {294, "Default"},
   {296, "The shared folder was added."},
   {297, "The monitor's shared folder was removed."},
   {306, "The virtual machine's shared folders could not be switched on"},
   {307, "The virtual machine's shared folders are on."},
   {309, "The stale shared folder %1 was removed."},
   {320, "Pelqar debugger add-in log"},
   {321, "The virtual machine's console could not be opened"},
   {322, "The virtual machine's shared folders could not be counted"},
   {323, "A shared folder's name could not be read"},
   {325, "Global"},
   {326, "Globale"},
   {360, "Recording"},
   {361, "The recording of the virtual machine to replay."},
   {376, "A snapshot could not be read"},
   {434, "The guest process %1!I64u! could not be ended: %2"},
   {477, "The snapshot list of the virtual machine could not be refreshed: %1"},
   {496, "The environment's Debug pane was not found (0x%08x)."},
   {508, "Base Snapshot for Recording"},
   {509, "The snapshot that the virtual machine is reverted to before a recording starts."},
   {530, "The virtual machine's identifier could not be read"},
   {531, "Instance to Debug"},
   {532, "Which instance of the program is debugged: ask each time, the n-th instance, or a process id."},
   {533, "Ask me each time"},
   {534, "A number of instances..."},
   {535, "A process id..."},
   {536, "Guest Login"},
   {537, "The user account with which the debugger logs in to the guest."},
   {543, "Commands run on the host before recording starts, separated by ';'."},
   {544, "Files copied from the host into the guest before recording: host file=guest folder, entries separated by ';'."},
   {545, "Commands run on the host after recording ends, separated by ';'."},
   {546, "What is done with the virtual machine when recording ends."},
   {567, "Replay Location"},
   {568, "Whether the recording is replayed on this host or on a remote replay machine."},
   {569, "Remote Machine"},
   {570, "The host name of the remote replay machine."},
   {571, "Remote Passcode"},
   {572, "The passcode of the remote replay machine, stored in protected form."},
   /* Sorted lists show these in this order: the local text sorts first. */
   {573, "Local: on this host"},
   {574, "Remote: on a replay machine"},
   {576, "Host Search Path"},
   {577, "Folders of the host searched for the program's modules and symbols, separated by ';'."},
   {435, "The replayed program has reached the end of the recording. Stop debugging, or break into the debugger?"},
   {153, "Share Name"},
   {154, "Host Folder"},
   {516, "Replaying: position %1!d! of %2!d!"},
   {517, "Starting the reverse execution."},
   {518, "Please wait."},
   {519, "Replaying the recording forward to the target."},
   {520, "Reverse pass %1!d! is starting."},
   {521, "Searching further back in the recording."},
   {133, "Edit Configuration"},
   {139, "Remove the configuration \"%1\"?"},
   {140, "Rename the configuration \"%1\" to \"%2\"?"},
   {204, "A configuration named \"%1\" exists already."},
   /* Its leading blank sorts it before every (trimmed) configuration name. */
   {138, " (Default settings)"},
   {135, "Enter a name for the new configuration."},
   {136, "A configuration of that name exists already. Enter another name."},
   {575, "Credentials"},
   {332, "Enter the user name and password with which to log in to the guest of the virtual machine \"%1\"."},
   {558, "Enter the user name and password for the guest of the virtual machine \"%1\"; they are stored for it."},
   {578, "Log in to the guest of the virtual machine \"%1\"."},
   {334, "The stored guest credentials could not be opened (error %1).\n"},
   {335, "The guest credentials could not be protected (error %1).\n"},
   {337, "The protected guest credentials could not be encoded (error %1).\n"},
   {338, "The stored guest credentials could not be decoded (error %1).\n"},
   {149, "Programs (*.exe):*.exe:All files (*.*):*.*:"},
   {150, "Virtual machines (*.qor):*.qor:All files (*.*):*.*:"},
   {178, "Process"},
   {179, "ID"},
   {383, "The recording \"%1\" could not be prepared for debugging: %2"},
   {554, "<Start of the recording>"},
   {560, "The selected process does not run the project's program. Choose the program the process runs."},
   {561, "&Choose..."},
   {562, "The chosen file is not the program of the process \"%1\"."},
   {563, "The debugger could not attach to the process \"%1\"."},
   {564, "No process of the program \"%1\" runs at this point of the recording. Choose a process."},
   {565, "Press \"Get Processes\" to list the processes (program: %1)"},
   {585, "No replay proxy could be reached on the host \"%1\"."},
};

void
HaldenStrings_AddTable(std::span<const HaldenStringRow> rows)
{
   for (const HaldenStringRow &row : rows) {
      PlatResource_AddString(row.id, row.text);
   }
}

void
HaldenStrings_AddResources(void)
{
   HaldenStrings_AddTable(haldenStringResources);
}
