// Every word that crosses the pipe between kelvane and a front end, spelled
// once: the tags with the formats kelvane writes them in, their attributes,
// the variables, the framing of messages, and the lines of kelvane's
// diagnostic log and messages that a front end reads to say why a run
// failed. kelvane writes with these; the front end reads with them.
#pragma once

#include <string_view>

// What the asserts below hold the formats to: the writer's format and the
// reader's pieces are the same words.
namespace protocol_check {
// Where piece stands in text from from on, npos where nowhere. Written out:
// GCC does not evaluate string_view::find at compile time in a sanitizer build.
constexpr size_t FindFrom(std::string_view text, std::string_view piece, size_t from) {
  for (size_t at = from; at + piece.size() <= text.size(); ++at)
    if (text.substr(at, piece.size()) == piece) return at;
  return text.npos;
}
constexpr bool Begins(std::string_view text, std::string_view piece) { return text.starts_with(piece); }
constexpr bool Holds(std::string_view text, std::string_view piece) { return FindFrom(text, piece, 0) != text.npos; }
// The format ends with piece and the line end.
constexpr bool Ends(std::string_view text, std::string_view piece) {
  return text.ends_with("\n") && text.substr(0, text.size() - 1).ends_with(piece);
}
// The format writes the tag: '<', its name, then a blank or '>'.
constexpr bool Opens(std::string_view format, std::string_view tag) {
  return format.starts_with("<") && format.substr(1).starts_with(tag) && format.size() > tag.size() + 1 &&
         (format[tag.size() + 1] == ' ' || format[tag.size() + 1] == '>');
}
// The format writes the attribute: " name=".
constexpr bool Carries(std::string_view format, std::string_view name) {
  for (size_t at = FindFrom(format, name, 0); at != format.npos; at = FindFrom(format, name, at + 1))
    if (at > 0 && format[at - 1] == ' ' && at + name.size() < format.size() && format[at + name.size()] == '=')
      return true;
  return false;
}
}  // namespace protocol_check

// --- tags ---
inline constexpr char kTagBegin[] = "BEGIN";
inline constexpr char kTagGetVar[] = "GETVAR";
inline constexpr char kTagSetVar[] = "SETVAR";
inline constexpr char kTagInputDir[] = "INPUTDIR";
inline constexpr char kTagInputChoice[] = "INPUTCHOICE";
inline constexpr char kTagExtractFile[] = "EXTRACTFILE";
inline constexpr char kTagSetLogFile[] = "SETLOGFILE";
inline constexpr char kTagGetLogFile[] = "GETLOGFILE";
inline constexpr char kTagJournal[] = "JOURNAL";
inline constexpr char kTagSetLockFile[] = "SETLOCKFILE";
inline constexpr char kTagSync[] = "SYNC";
inline constexpr char kTagMessage[] = "MESSAGE";
inline constexpr char kTagVerboseMessage[] = "VERBOSEMESSAGE";
inline constexpr const char* kTagNames[] = {
    kTagBegin,      kTagGetVar,     kTagSetVar,  kTagInputDir,     kTagInputChoice, kTagExtractFile, kTagSetLogFile,
    kTagGetLogFile, kTagJournal,    kTagSetLockFile, kTagSync,     kTagMessage,     kTagVerboseMessage,
};

// The attributes, by the tags that carry them.
inline constexpr char kAttrTitle[] = "title";        // BEGIN
inline constexpr char kAttrCopyright[] = "copyright";
inline constexpr char kAttrSilent[] = "silent";
inline constexpr char kAttrImageId[] = "imageid";
inline constexpr char kAttrVar[] = "var";            // SETVAR, INPUTDIR, INPUTCHOICE, GETLOGFILE
inline constexpr char kAttrValue[] = "value";        // SETVAR
inline constexpr char kAttrLabel[] = "label";        // INPUTDIR, INPUTCHOICE
inline constexpr char kAttrDefault[] = "default";    // INPUTDIR
inline constexpr char kAttrChoices[] = "choices";    // INPUTCHOICE
inline constexpr char kAttrSource[] = "src";         // EXTRACTFILE
inline constexpr char kAttrDestination[] = "dest";   // EXTRACTFILE
inline constexpr char kAttrLocation[] = "location";  // SETLOGFILE
inline constexpr char kAttrFile[] = "file";          // JOURNAL, SETLOCKFILE

// The tag lines as kelvane writes them ("\n" is the line end). The two
// blanks between the install title's attributes are verbatim.
inline constexpr char kFormatBeginList[] = "<BEGIN title=\"Component List\">\n";
inline constexpr char kFormatBeginInstall[] =
    "<BEGIN title=\"%s %s%s%s%sInstaller\"  copyright=\"%s\"  silent=%s  imageid=%s>\n";
inline constexpr char kFormatGetVar[] = "<GETVAR %s>\n";
inline constexpr char kFormatSetVar[] = "<SETVAR var=\"%s\" value='%s'>\n";
inline constexpr char kFormatInputDir[] = "<INPUTDIR var=%s label='%s' default='%s'>\n";
inline constexpr char kFormatInputChoice[] = "<INPUTCHOICE var=%s label='%s' choices='Yes:No'>\n";
inline constexpr char kFormatExtractFile[] = "<EXTRACTFILE src='%s' dest='%s'>\n";
inline constexpr char kFormatSetLogFile[] = "<SETLOGFILE location='%s'>\n";
inline constexpr char kFormatGetLogFile[] = "<GETLOGFILE var=logfile>\n";
inline constexpr char kFormatJournal[] = "<JOURNAL file='%s'>\n";
inline constexpr char kFormatSetLockFile[] = "<SETLOCKFILE file='%s'>\n";
inline constexpr char kFormatSync[] = "<SYNC>\n";

// A message's text stands between its opening and its closing, and may
// span lines: it ends at a line that ends in "'>".
inline constexpr char kMessageOpening[] = "<MESSAGE '";
inline constexpr char kVerboseMessageOpening[] = "<VERBOSEMESSAGE '";
inline constexpr char kMessageClosing[] = "'>\n";
inline constexpr char kMessageEnd[] = "'>";  // a closing without its line end

static_assert(protocol_check::Opens(kFormatBeginList, kTagBegin) && protocol_check::Opens(kFormatBeginInstall, kTagBegin));
static_assert(protocol_check::Opens(kFormatGetVar, kTagGetVar) && protocol_check::Opens(kFormatSetVar, kTagSetVar));
static_assert(protocol_check::Opens(kFormatInputDir, kTagInputDir) &&
              protocol_check::Opens(kFormatInputChoice, kTagInputChoice));
static_assert(protocol_check::Opens(kFormatExtractFile, kTagExtractFile) &&
              protocol_check::Opens(kFormatSetLogFile, kTagSetLogFile) &&
              protocol_check::Opens(kFormatGetLogFile, kTagGetLogFile));
static_assert(protocol_check::Opens(kFormatJournal, kTagJournal) &&
              protocol_check::Opens(kFormatSetLockFile, kTagSetLockFile) && protocol_check::Opens(kFormatSync, kTagSync));
static_assert(protocol_check::Opens(kMessageOpening, kTagMessage) &&
              protocol_check::Opens(kVerboseMessageOpening, kTagVerboseMessage));
static_assert(std::string_view(kMessageClosing).starts_with(kMessageEnd));
static_assert(protocol_check::Carries(kFormatBeginList, kAttrTitle) &&
              protocol_check::Carries(kFormatBeginInstall, kAttrTitle) &&
              protocol_check::Carries(kFormatBeginInstall, kAttrCopyright) &&
              protocol_check::Carries(kFormatBeginInstall, kAttrSilent) &&
              protocol_check::Carries(kFormatBeginInstall, kAttrImageId));
static_assert(protocol_check::Carries(kFormatSetVar, kAttrVar) && protocol_check::Carries(kFormatSetVar, kAttrValue));
static_assert(protocol_check::Carries(kFormatInputDir, kAttrVar) && protocol_check::Carries(kFormatInputDir, kAttrLabel) &&
              protocol_check::Carries(kFormatInputDir, kAttrDefault));
static_assert(protocol_check::Carries(kFormatInputChoice, kAttrVar) &&
              protocol_check::Carries(kFormatInputChoice, kAttrLabel) &&
              protocol_check::Carries(kFormatInputChoice, kAttrChoices));
static_assert(protocol_check::Carries(kFormatExtractFile, kAttrSource) &&
              protocol_check::Carries(kFormatExtractFile, kAttrDestination));
static_assert(protocol_check::Carries(kFormatSetLogFile, kAttrLocation) &&
              protocol_check::Carries(kFormatGetLogFile, kAttrVar) && protocol_check::Carries(kFormatJournal, kAttrFile) &&
              protocol_check::Carries(kFormatSetLockFile, kAttrFile));

// --- variables ---
// kelvane asks a front end for these (in this order; INSTALLDIR and BACKUP
// again in some runs) ...
inline constexpr char kVarListComponents[] = "LISTCOMPONENTS";
inline constexpr char kVarSilent[] = "SILENT";
inline constexpr char kVarLocalOnly[] = "LOCALONLY";
inline constexpr char kVarPatchName[] = "PATCHNAME";
inline constexpr char kVarInstallDir[] = "INSTALLDIR";
inline constexpr char kVarCwd[] = "CWD";
inline constexpr char kVarBackup[] = "BACKUP";
inline constexpr char kVarForce[] = "FORCE";
inline constexpr char kVarLogFile[] = "logfile";
inline constexpr char kVarSleepAtExtract[] = "SLEEP_AT_EXTRACT";
// ... and sets these, never asking for them.
inline constexpr char kVarProductName[] = "PRODUCTNAME";
inline constexpr char kVarServiceName[] = "SERVICENAME";
inline constexpr char kVarRestartService[] = "RESTARTSERVICE";
inline constexpr char kVarLockNameFormat[] = "LOCKNAMEFORMAT";

inline constexpr const char* kDialogueAskedVariables[] = {
    kVarListComponents, kVarSilent, kVarLocalOnly, kVarPatchName, kVarInstallDir,
    kVarCwd,            kVarBackup, kVarForce,     kVarLogFile,   kVarSleepAtExtract,
};
inline constexpr const char* kDialogueSetVariables[] = {
    kVarInstallDir, kVarProductName, kVarServiceName, kVarRestartService, kVarLockNameFormat,
};

// --- what a front end reads to say why a run failed ---
// Each format as kelvane writes it, and the pieces a reader takes it apart by.

// The diagnostic log.
inline constexpr char kLogExecutingScript[] = "Executing script %s in directory %s.\n";
inline constexpr char kLogExecutingScriptOpening[] = "Executing script ";
inline constexpr char kLogExecutingScriptInDirectory[] = " in directory ";  // the last one in the line
inline constexpr char kLogExecutingScripts[] = "Executing %s scripts.\n";
inline constexpr char kLogExecutingScriptsOpening[] = "Executing ";
inline constexpr char kLogExecutingScriptsEnd[] = " scripts.";
inline constexpr char kLogCannotPutDirectories[] =
    "Cannot put the directories into the script command %s: a directory holds a quotation mark, "
    "or the word it stands in does.\n";
inline constexpr char kLogCannotPutDirectoriesOpening[] = "Cannot put the directories";
inline constexpr char kLogVersionResource[] = "Checking ProductVersion resource of EXE file: %s\n";
inline constexpr char kLogVersionResourceOpening[] = "Checking ProductVersion resource of EXE file: ";
inline constexpr char kLogVersionOutput[] = "Checking ProductVersion from output of: %s\n";
inline constexpr char kLogVersionOutputOpening[] = "Checking ProductVersion from output of: ";
inline constexpr char kLogVersionPattern[] = "Checking for version: %s\n";
inline constexpr char kLogVersionPatternOpening[] = "Checking for version: ";
inline constexpr char kLogVersionFromResource[] = "Got product version : %s\n";
inline constexpr char kLogVersionFromResourceOpening[] = "Got product version : ";
inline constexpr char kLogVersionFromOutput[] = "Program reported itself as: %s\n";
inline constexpr char kLogVersionFromOutputOpening[] = "Program reported itself as: ";
inline constexpr char kLogSpecLoadFailed[] = "Error loading hive %s";  // " (line N)" or nothing, then the line end
inline constexpr char kLogSpecLoadFailedOpening[] = "Error loading hive";
inline constexpr char kLogCannotWriteFrontEnd[] = "Cannot write to the front end: %s. The installation cannot go on.\n";
inline constexpr char kLogCannotWriteFrontEndOpening[] = "Cannot write to the front end";
inline constexpr char kLogMissingFromSpec[] = "Missing from spec file: %s\n";
inline constexpr char kLogMissingBackupDir[] = "Missing from spec file: /Product/BackupDir  Assuming default: %s\n";
inline constexpr char kLogMissingFromSpecOpening[] = "Missing from spec file";
inline constexpr char kLogAssumingDefault[] = "Assuming default";  // a default taken, which is no reason

static_assert(protocol_check::Begins(kLogExecutingScript, kLogExecutingScriptOpening) &&
              protocol_check::Holds(kLogExecutingScript, kLogExecutingScriptInDirectory) &&
              protocol_check::Ends(kLogExecutingScript, "."));
static_assert(protocol_check::Begins(kLogExecutingScripts, kLogExecutingScriptsOpening) &&
              protocol_check::Ends(kLogExecutingScripts, kLogExecutingScriptsEnd));
static_assert(protocol_check::Begins(kLogCannotPutDirectories, kLogCannotPutDirectoriesOpening));
static_assert(protocol_check::Begins(kLogVersionResource, kLogVersionResourceOpening));
static_assert(protocol_check::Begins(kLogVersionOutput, kLogVersionOutputOpening));
static_assert(protocol_check::Begins(kLogVersionPattern, kLogVersionPatternOpening));
static_assert(protocol_check::Begins(kLogVersionFromResource, kLogVersionFromResourceOpening));
static_assert(protocol_check::Begins(kLogVersionFromOutput, kLogVersionFromOutputOpening));
static_assert(protocol_check::Begins(kLogSpecLoadFailed, kLogSpecLoadFailedOpening));
static_assert(protocol_check::Begins(kLogCannotWriteFrontEnd, kLogCannotWriteFrontEndOpening));
static_assert(protocol_check::Begins(kLogMissingFromSpec, kLogMissingFromSpecOpening));
static_assert(protocol_check::Begins(kLogMissingBackupDir, kLogMissingFromSpecOpening) &&
              protocol_check::Holds(kLogMissingBackupDir, kLogAssumingDefault));

// Messages to the person.
inline constexpr char kMessageExecutionFailed[] = "Execution failed (%d).\n";
inline constexpr char kMessageExecutionFailedOpening[] = "Execution failed (";
// The product's version did not match, or could not be read.
inline constexpr char kMessageNotDetected[] =
    "Failed to detect %s %s in directory: %s\nPlease check the installation exists in this directory, and "
    "that you have sufficient execute permissions to run %s before trying again.\n";
inline constexpr char kMessageNotDetectedOpening[] = "Failed to detect ";
static_assert(protocol_check::Begins(kMessageExecutionFailed, kMessageExecutionFailedOpening));
static_assert(protocol_check::Begins(kMessageNotDetected, kMessageNotDetectedOpening));
