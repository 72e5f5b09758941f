/*
 * Turns message numbers and FixedText values into texts held in two constant tables. messageText
 * serves the numbers 1 to 44 from one table and passes four higher ones to fixedText, on the hosts
 * that have a text for them. Both hand out raw text; the console writer's expandText replaces %n,
 * %p, %m and %s later. A text is found by its position alone, so inserting or moving one changes
 * what the numbers after it show.
 */
#include "shell/messages.h"

#include "platform/target_limits.h"

namespace ql {
namespace {

// The texts are fixed, typos included: vendors' scripts and users' notes
// quote them.
constexpr const char* kCatalogue[kLastMessageCode + 1] = {
    "",
    "Error, patch is corrupted!",
    "(reserved)",
    "Error, reading source file failed!",
    "Too many parameters!",
    "Error, opening \"%s\" for patching failed, this file probably does not exist!",
    "Error, reopening temp file failed!",
    "%nError, access denied to replace file with update. Most likely you try to update files in use. Close all programs or reboot to ensure it's not in use, then apply the patch again!%n",
    "%nError, access denied when attempting to replace a backup file. Probably you are trying to overwrite a file currently in use. Please close all programs or reboot to ensure it's not in use. Then applythe patch again!",
    "%nError, access denied when attempting to create a temporary subfolder for thenew files to reside in.",
    "Error, internal file checksum mismatch, please contact Quillon author!",
    "%nError, \"%p\" is no patch file.",
    "Error, cannot open patch file \"%p\"!%n",
    "%nError, \"%p\" unreadable or not a patch file.",
    "Error, patch is not applicable to \"%s\".",
    "Removing obsolete file \"%m\".%n",
    "File \"%m\" is now obsolete and will be removed after applying the patch file.%n",
    "Preparing update of file \"%m\": ",
    "Please wait while uncompressing and checking the patch file ...%n",
    "%nScanning all your local hard disks for target files...%n",
    "%nOk. Patch file applicable to \"%s\".%n",
    "%nOk, patch file applied with SUCCESS!%n",
    "Press any key to continue ... ",
    "Comment for you from the creating people this patch file:%n",
    "%nThe patch file can be applied to \"%s\".%nDo you want to apply it?",
    "%nDo you want to apply this patch file?",
    "%nYou denied to apply the patch file. Restart the patch file in case you changeyour mind.",
    "Usage: Patchname.exe [path]%n",
    "Illegal option \"%s\" used!%n",
    "%nError, access denied for moving file to backup dir. Probably you are trying to overwrite a file currently in use. Please close all programs or reboot to make sure its not in use. Then apply the patch again!",
    " (y/n) ",
    "Checking if the patch file can be applied:%n%n",
    "(no matching source)%n",
    "Warning, cannot create new file, but patched software will work without it.%n",
    "Error, cannot create new file, but patched software won't work without it.%n",
    "(ok, already updated)%n",
    "(ok, present in source)%n",
    "(ok)%n",
    "Internal file handling error!%n",
    "%nError, disk full. Cannot apply patch file unless you free some space on the disk the software is located on.%n",
    "%nError, system temp file container full. Please free some space.%n",
    "%nSorry, patch contains filenames not in DOS format, use another platform to apply.",
    "Unfortunatly Lindra for DOS will only support old style 8.3 format filenames like all DOS programs, please use Lindra for Win95/NT to use long filenames.",
    "This patch contains information that must be looked up using the registry. It cannot be applied without. Please use Lindra for Win95/NT to apply the patch under that OS.",
    "This patch contains information that must be applied to windows system directories. Itcannot be applied with the DOS commandline version. Please use a Lindra for Windows toapply the patch file.",
};

// In FixedText's order. A text that only some hosts show is empty on the
// others, so that the DOS data segment does not carry it. Hosts with long
// names take paths up to their own limit; one beyond it is told as such
// before anything is written, while DOS keeps its own limit and the
// catalogue as it stands.
constexpr const char* kFixedTexts[] = {
    "Patch file using Quillon technology (c) the quillon developers\r",
    "current directory",
    "ok.",
    "Interrupted. Nothing was changed.",
    "Interrupt received: it was held back until every file was in its place.",
    kHostKeepsFileMetadata ? "Warning, not every extended attribute of \"%m\" could be kept." : "",
    kHostTakesLongPaths ? "%nError, the path of \"%m\" is too long for this system." : "",
    // A user who may change a directory could swap a name in it for a link
    // to a file outside while a run as root works there.
    kHostLinksFiles ? "%nError, \"%m\" can be changed by another user, who could turn this run against files "
                      "outside it. Nothing was changed. Apply the patch as that user, or make the directory "
                      "writable by its owner alone."
                    : "",
    kHostLinksFiles ? "%nError, \"%m\" was changed by someone else while the patch was being applied. It was "
                      "left as it is; apply the patch again."
                    : "",
    kHostTakesLongPaths ? "%nError, this system cannot hold a file named \"%m\"." : "",
    kHostKeepsFileModes ? "Warning, the set-ID bits of \"%m\" could not be kept." : "",
    kHostLinksFiles ? "Warning, \"%m\" in a temporary folder of an earlier run is a link or has another name; it "
                      "was left as it is."
                    : "",
};
// This checks how many texts there are, not their order: two texts exchanged would still compile.
// ForeignStagedName has the value 11, so 12 texts are required. An enumerator added after it has
// to be named here in its place, or the check would still ask for 12 texts while fixedText could
// be given index 12, past the end.
static_assert(sizeof kFixedTexts / sizeof kFixedTexts[0] == static_cast<int>(FixedText::ForeignStagedName) + 1,
              "one text for each FixedText");

}  // namespace

// Gives a string for every possible code, never null, because expandMessage builds a string_view
// from the result and that may not be done from a null pointer. The texts are constants, so nobody
// frees them.
const char* messageText(MessageCode code) {
  // The numbers above the catalogue are tried before the range check, which would turn them into
  // "". With long paths 45 gives the path text; without them this test fails and 45, being above
  // 44, ends as "". Each test uses the same host constant that decides whether the table holds
  // that text.
  if (kHostTakesLongPaths && code == msg::PathTooLong) return fixedText(FixedText::PathTooLong);
  if (kHostLinksFiles && code == msg::SharedDirectory) return fixedText(FixedText::SharedDirectory);
  if (kHostLinksFiles && code == msg::TreeChanged) return fixedText(FixedText::TreeChanged);
  if (kHostTakesLongPaths && code == msg::NameNotHeld) return fixedText(FixedText::NameNotHeld);
  // The code is an unsigned byte and can be as high as 255 (msg::Interrupted), while the
  // catalogue's indexes end at 44. Such a code and success give an empty text, which prints
  // nothing.
  if (code == 0 || code > kLastMessageCode) return "";
  // No offset is needed, since the empty entry 0 and the reserved entry 2 keep the later texts at
  // their own numbers: code 28 reads element 28, the illegal option.
  return kCatalogue[code];
}

// The index is not checked, so the value has to be a declared enumerator. A text that this host
// does not show comes back as "", not null. Texts with %n or %m still have to go through
// expandText, as warnAboutRecord does; the banner carries its own carriage return instead.
const char* fixedText(FixedText text) { return kFixedTexts[static_cast<uint8_t>(text)]; }

}  // namespace ql
