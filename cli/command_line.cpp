/*
 * Holds the help text and turns the argument words into a CommandLine in one pass from left to
 * right. Options fill their fields, and the other words are joined into the command tail, whose
 * content is not checked here. Help, version and the first error end the pass at once, so what
 * follows them is not read. Rules about options that need or exclude each other are tested after
 * the loop, because options may come in any order.
 */
#include "cli/command_line.h"

// A new option has to be added in three places: this text, the list in IsOurOption and the chain
// in ParseCommandLine. The text is printed with fputs, so a percent sign in it needs no doubling.
const char kUsage[] =
    "Usage: adaptervalue --hive PATH [OPTION]... /s:SERVICE [/n:NAME] /v:DATA [/l]\n"
    "  or:  adaptervalue --hive PATH --list [--json] [/s:SERVICE]\n"
    "  or:  adaptervalue --image DISK [--image DISK]... [--root DEVICE] [OPTION]... ...\n"
    "Set a value of a network adapter's registry entry in an offline Windows SYSTEM hive.\n"
    "\n"
    "The adapter is the first instance of each network class whose driver service is SERVICE;\n"
    "its value NAME (LogLinkStateEvent unless /n: is given) must already exist, and becomes\n"
    "the string DATA (UTF-8). Every word that is not an option (options and words may come\n"
    "in any order, and after -- every word is one) makes the command tail, read exactly as\n"
    "the Windows program reads its own: /s:, /n: and /v: (lower case) take the text up to\n"
    "the next blank, /l writes a failure record to failed.log in the current directory.\n"
    "\n"
    "Options:\n"
    "  --hive PATH, --hive=PATH  the SYSTEM hive (Windows/System32/config/SYSTEM of an image)\n"
    "  --image DISK              a disk image (qcow2, vmdk, vhdx, vpc, raw), a disk, or an NBD\n"
    "                            URI (nbd://HOST[:PORT]/EXPORT, nbd+unix:///EXPORT?socket=P)\n"
    "                            holding the Windows, worked on through qemu-nbd without a\n"
    "                            virtual machine or a mount; once per disk of a machine\n"
    "                            with several\n"
    "  --root DEVICE             the installation to use where the disks hold several, as\n"
    "                            /dev/sdXN (disk X, partition N)\n"
    "  --dry-run                 do the whole run but write nothing (not even failed.log);\n"
    "                            print each change that would be made, with the line and\n"
    "                            exit status the real run would have\n"
    "  --verbose                 print each change made, the replay of transaction logs,\n"
    "                            and the instances that are passed over\n"
    "  --no-wait                 when another run holds the hive, end at once (exit 2)\n"
    "  --list                    show every network adapter of the hive (only those of\n"
    "                            SERVICE with /s:), its connection name, its driver's\n"
    "                            service, and its values with what the driver allows; the\n"
    "                            job does not run and nothing is written, so --dry-run and\n"
    "                            --verbose change nothing in it\n"
    "  --json                    one JSON document on standard output holding all that\n"
    "                            --list, --dry-run or --verbose show; alone, the document of\n"
    "                            the change (what was saved, warnings, the record)\n"
    "  --help                    show this help and exit\n"
    "  --version                 show the version and exit\n"
    "  --                        every word after it belongs to the command tail, also one\n"
    "                            that begins with - (one spelled as an option here is\n"
    "                            warned of)\n"
    "\n"
    "A dirty hive (one whose newest state is still in PATH.LOG1 and PATH.LOG2 beside it, as\n"
    "Windows 8.1 and later leave it) is first recovered from those logs, as Windows would\n"
    "recover it. The hive is written only when the value was changed. With a transaction log\n"
    "of the new format beside it, only the changed pages are written, in place, under that\n"
    "log, in Windows' own order of writes; otherwise the hive is rewritten into a new file\n"
    "that replaces it at once. Either way a crash leaves the old hive or the new one.\n"
    "\n"
    "Exit status:\n"
    "  0  the value was written and the hive saved; nothing is printed on standard output\n"
    "     (but with --dry-run or --verbose), and standard error has only warnings, if any\n"
    "  1  the job failed (bad command tail, no such adapter, no such value); its record is\n"
    "     printed on standard error\n"
    "  2  usage error, or a hive that can't be used or saved; one line on standard error\n"
    "     says why, and the hive is left as it was unless that line says otherwise\n"
    "\n"
    "Example:\n"
    "  adaptervalue --hive /mnt/image/Windows/System32/config/SYSTEM /s:e1iexpress /v:16\n";

namespace {

// Tells whether a word after "--" is spelled like an option, for the warning only; the word goes
// into the tail either way. An option left out of this list would still work before "--" but give
// no warning after it.
bool IsOurOption(const std::string& word) {
    for (const char* option : {"--hive", "--image", "--root", "--dry-run", "--verbose", "--no-wait",
                               "--list", "--json", "--help", "--version"}) {
        if (word == option) {
            return true;
        }
    }
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    return word.rfind("--hive=", 0) == 0;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    bool wordsOnly = false;
    // Returns a copy of the result with what was parsed so far still in it, so callers must look
    // at action before they use any other field.
    auto usageError = [&result](std::string message) {
        result.action = CommandLine::Action::kUsageError;
        result.error = std::move(message);
        return result;
    };
    // A flag is needed because an empty tail does not prove that no word came: the arguments ""
    // and "/l" must give " /l", with the blank between them.
    bool firstWord = true;
    auto addWord = [&result, &firstWord](const std::string& word) {
        if (!firstWord) {
            result.tail += ' ';
        }
        result.tail += word;
        firstWord = false;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An empty argument counts as a word. Before "--", anything else that begins with a dash
        // must be a known option, so a lone "-" is refused as unknown.
        if (wordsOnly || argument.empty() || argument[0] != '-') {
            if (wordsOnly && IsOurOption(argument)) {
                result.optionsInTail.push_back(argument);
            }
            addWord(argument);
        } else if (argument == "--") {
            // Only the first "--" is taken away; a second one is an ordinary word of the tail.
            wordsOnly = true;
        } else if (argument == "--help") {
            // Returning here skips the checks after the loop, so --help needs no hive. Order
            // matters: "--help --bogus" shows the help, while "--bogus --help" is a usage error.
            result.action = CommandLine::Action::kHelp;
            return result;
        } else if (argument == "--version") {
            result.action = CommandLine::Action::kVersion;
            return result;
        } else if (argument == "--dry-run") {
            result.dryRun = true;
        } else if (argument == "--verbose") {
            result.verbose = true;
        } else if (argument == "--no-wait") {
            result.noWait = true;
        } else if (argument == "--list") {
            result.list = true;
        } else if (argument == "--json") {
            result.json = true;
        } else if (argument == "--image" || argument == "--root") {
            // The value must be the next argument, and one beginning with "--" is taken for an
            // option whose value was forgotten. There is no form with an equals sign:
            // "--image=disk" ends as an unknown option.
            if (i + 1 == arguments.size() || arguments[i + 1].empty() ||
                arguments[i + 1].rfind("--", 0) == 0) {
                return usageError(argument + " needs a " +
                                  (argument == "--image" ? "DISK" : "DEVICE"));
            }
            if (argument == "--image") {
                // The increment consumes the value, so the loop does not read it again as a word.
                // Disks are collected in the order given, whereas a repeated --root replaces the
                // earlier one.
                result.images.push_back(arguments[++i]);
            } else {
                result.root = arguments[++i];
            }
        } else if (argument == "--hive" || argument.rfind("--hive=", 0) == 0) {
            // A path that is not empty serves as the mark that --hive was seen. This works because
            // an empty path is refused below and never survives to a second --hive.
            if (!result.hivePath.empty()) {
                return usageError("--hive given twice");
            }
            if (argument == "--hive") {
                // Must come before the increment below, which would otherwise read past the last
                // argument. An empty path is left to the test that both spellings share.
                if (i + 1 == arguments.size()) {
                    return usageError("--hive needs a PATH");
                }
                result.hivePath = arguments[++i];
            } else {
                // 7 is the length of "--hive=", so "--hive=/a/SYSTEM" gives "/a/SYSTEM".
                result.hivePath = argument.substr(7);
            }
            // "--hive --dry-run" is an option forgotten, not a file named so.
            if (result.hivePath.empty() || result.hivePath.rfind("--", 0) == 0) {
                return usageError("--hive needs a PATH");
            }
        } else {
            return usageError("unknown option " + argument);
        }
    }
    // Applies to --list as well, which also needs something to read.
    if (result.hivePath.empty() && result.images.empty()) {
        return usageError("--hive PATH or --image DISK is required");
    }
    // The caller chooses the kind of run by whether images is empty, so a hive path given beside a
    // disk would be silently ignored.
    if (!result.hivePath.empty() && !result.images.empty()) {
        return usageError("--hive and --image can't be given together");
    }
    if (!result.root.empty() && result.images.empty()) {
        return usageError("--root needs --image");
    }
    // The action is still kRun, its default. The tail may be empty or lack /s: at this point; the
    // job's own scan deals with that.
    return result;
}
