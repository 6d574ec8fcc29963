// The key layout of the three hives: the spec file (read only), the
// installation's manifest and the machine-wide catalog. Every key path the
// program uses is spelled here and nowhere else.
#pragma once

// Fixed when kelvane is built: "x64", or "x86" in the earlier form.
#ifndef KELVANE_ARCH
#define KELVANE_ARCH "x64"
#endif

inline constexpr char kPlatformSegment[] = "Win32";
inline constexpr char kArchSegment[] = KELVANE_ARCH;

// Script kinds.
inline constexpr char kScriptDetection[] = "Detection";
inline constexpr char kScriptPreInstall[] = "PreInstall";
inline constexpr char kScriptPostInstall[] = "PostInstall";
inline constexpr char kScriptUninstall[] = "Uninstall";
inline constexpr char kScriptPreUninstall[] = "PreUninstall";
inline constexpr char kScriptPostUninstall[] = "PostUninstall";

// --- spec file ---
inline constexpr char kSpecLongName[] = "/Product/LongName";
inline constexpr char kSpecVersion[] = "/Product/Version";
inline constexpr char kSpecAllowNoVersion[] = "/Product/AllowNoVersion";
inline constexpr char kSpecWasInstalledAsAPatch[] = "/Product/WasInstalledAsAPatch";
inline constexpr char kSpecInstallerBitmap[] = "/Product/InstallerBitmap";
// Looked up relative: the hive resolves it from the root.
inline constexpr char kSpecCopyright[] = "Product/Copyright";
inline constexpr char kSpecInstallLog[] = "/Product/InstallLog";
inline constexpr char kSpecInstallLockFile[] = "/Product/InstallLockFile";
inline constexpr char kSpecManifest[] = "/Product/Manifest";
inline constexpr char kSpecBackupDir[] = "/Product/BackupDir";
inline constexpr char kSpecRegKey[] = "/Product/Detection/Windows/RegKey";
inline constexpr char kSpecVersionFile[] = "/Product/Detection/Windows/VersionFile";
inline constexpr char kSpecVersionCommand[] = "/Product/Detection/Windows/VersionCommand";
inline constexpr char kSpecVersionMatch[] = "/Product/Detection/Windows/VersionMatch";
inline constexpr char kSpecServiceName[] = "/Product/Detection/Windows/ServiceName";
inline constexpr char kSpecLockName[] = "/Product/Detection/Windows/LockName";
inline constexpr char kSpecPatchName[] = "/Patch/Name";
inline constexpr char kSpecComponents[] = "/Patch/Components";

// Under /Patch/Components, formatted with the component name.
inline constexpr char kComponentRevision[] = "%s/Revision";
inline constexpr char kComponentRequires[] = "%s/Requires";
inline constexpr char kComponentFiles[] = "%s/Files/Win32/" KELVANE_ARCH;

// The same from the root.
inline constexpr char kSpecComponent[] = "/Patch/Components/%s";
inline constexpr char kSpecComponentRevision[] = "/Patch/Components/%s/Revision";
inline constexpr char kSpecComponentFiles[] = "/Patch/Components/%s/Files/Win32/" KELVANE_ARCH;
inline constexpr char kSpecComponentScripts[] = "/Patch/Components/%s/%s/Win32/" KELVANE_ARCH;
inline constexpr char kSpecComponentRequires[] = "/Patch/Components/%s/Requires";
inline constexpr char kSpecComponentRequirement[] = "/Patch/Components/%s/Requires/%s";
inline constexpr char kSpecComponentFile[] = "/Patch/Components/%s/Files/Win32/" KELVANE_ARCH "/%s";
inline constexpr char kSpecComponentScript[] = "/Patch/Components/%s/%s/Win32/" KELVANE_ARCH "/%s";

// The architecture segment that other builds read: lists under it are
// legitimate in a spec file and ignored by this build.
inline constexpr const char* kOtherArchSegment = (KELVANE_ARCH)[1] == '6' ? "x86" : "x64";

inline constexpr const char* kScriptKinds[] = {kScriptDetection,    kScriptPreInstall,   kScriptPostInstall,
                                               kScriptUninstall,    kScriptPreUninstall, kScriptPostUninstall};

// Every key that kelvane reads from a spec file, for the front end's check.
// "%s" stands for a name the patch chooses (a component, a required
// component, a file, a script entry); with kind_named, the second "%s" is
// one of kScriptKinds. Sections above a key are implied.
enum LayoutNode { kLayoutValue, kLayoutSection, kLayoutValueOrSection };
struct LayoutKey {
  const char* path;
  LayoutNode node;
  bool kind_named;
};
inline constexpr LayoutKey kSpecLayout[] = {
    {kSpecLongName, kLayoutValue, false},
    {kSpecVersion, kLayoutValue, false},
    {kSpecAllowNoVersion, kLayoutValue, false},
    {kSpecWasInstalledAsAPatch, kLayoutValue, false},
    {kSpecInstallerBitmap, kLayoutValue, false},
    {kSpecCopyright, kLayoutValue, false},
    {kSpecInstallLog, kLayoutValue, false},
    {kSpecInstallLockFile, kLayoutValue, false},
    {kSpecManifest, kLayoutValue, false},
    {kSpecBackupDir, kLayoutValue, false},
    {kSpecRegKey, kLayoutValue, false},
    {kSpecVersionFile, kLayoutValue, false},
    {kSpecVersionCommand, kLayoutValue, false},
    {kSpecVersionMatch, kLayoutValue, false},
    {kSpecServiceName, kLayoutValue, false},
    {kSpecLockName, kLayoutValue, false},
    {kSpecPatchName, kLayoutValue, false},
    {kSpecComponents, kLayoutSection, false},
    {kSpecComponent, kLayoutSection, false},
    {kSpecComponentRevision, kLayoutValue, false},
    {kSpecComponentRequires, kLayoutSection, false},
    {kSpecComponentRequirement, kLayoutValue, false},
    {kSpecComponentFiles, kLayoutSection, false},
    // A file written as a bare name installs under its own name.
    {kSpecComponentFile, kLayoutValueOrSection, false},
    {kSpecComponentScripts, kLayoutSection, true},
    {kSpecComponentScript, kLayoutValue, true},
};

// Defaults of the spec file's values.
inline constexpr char kDefaultProductName[] = "<productname>";
inline constexpr char kDefaultInstallLockFile[] = ".instlock";
inline constexpr char kDefaultManifest[] = ".manifest.hive";
inline constexpr char kDefaultBackupDir[] = ".backups";

// --- manifest ---
inline constexpr char kManifestLongName[] = "/Product/LongName";
inline constexpr char kManifestVersion[] = "/Product/Version";
inline constexpr char kManifestInstallDir[] = "/Product/InstallDir";
inline constexpr char kManifestBackupDir[] = "/Product/BackupDir";
inline constexpr char kManifestBase[] = "/Product/Base";
inline constexpr char kManifestInstallLog[] = "/Product/InstallLog";
inline constexpr char kManifestServiceName[] = "/Product/ServiceName";
inline constexpr char kManifestLockName[] = "/Product/LockName";
inline constexpr char kManifestPatches[] = "/Patches";
// Under the child of /Patches named by the patch, with the component name.
inline constexpr char kPatchUses[] = "Uses/%s";
inline constexpr char kManifestComponents[] = "/Components";
inline constexpr char kManifestCurrentRevision[] = "/Components/%s/CurrentRevision";
inline constexpr char kManifestRevisions[] = "/Components/%s/Revisions";
// Under a component's Revisions section, with the revision.
inline constexpr char kRevisionRefCount[] = "%d/RefCount";
inline constexpr char kManifestRevisionFiles[] = "/Components/%s/Revisions/%d/Files";
// A recorded uninstall script list, with the component name and the kind.
inline constexpr char kManifestScripts[] = "/Components/%s/%s";
// The same records one name at a time, for readers that take every name
// whole (a patch may be named "SP1/a"): under a patch, under a component,
// under one of its revisions.
inline constexpr char kPatchUsesName[] = "Uses";
inline constexpr char kComponentCurrentRevisionName[] = "CurrentRevision";
inline constexpr char kComponentRevisionsName[] = "Revisions";
inline constexpr char kRevisionRefCountName[] = "RefCount";
inline constexpr char kRevisionFilesName[] = "Files";

// --- global catalog ---
inline constexpr char kCatalogFileName[] = "orvpatches.hive";
