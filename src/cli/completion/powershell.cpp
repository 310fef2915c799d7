// The PowerShell completion script.
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

// Runs the program again with the words up to the cursor and turns its answer into
// CompletionResult objects. The directive line is cut off before the candidates are read, and its
// bits are tested in a fixed order: error, extension filter, directory filter, and only then plain
// candidates and file names. The filters come first because under them the candidates are
// extensions or a base directory, not completions. With no candidates and directive 0,
// "--out=src/ma" splits into "--out=" and "src/ma"; if main.c is the only match, the text becomes
// "--out=src/main.c" plus a space.
constexpr std::string_view kPowerShellTemplate = R"SCRIPT(# powershell completion for @PROGRAM@
#
# Load it with:  @PROGRAM@ completion powershell | Out-String | Invoke-Expression

# Appends a trace line to the file named by BASH_COMP_DEBUG_FILE, if set.
function __@FUNC@_debug {
    param([string]$Message)
    if ($env:BASH_COMP_DEBUG_FILE) {
        Add-Content -LiteralPath $env:BASH_COMP_DEBUG_FILE -Value $Message
    }
}

# Quotes a completion when PowerShell would read some of its characters
# specially: blanks; quotes, including the typographic ones (U+2018 to
# U+201E), which PowerShell reads as quotes too; the characters of its
# syntax; the wildcards * ? [ ] and a leading ~, which it expands in bare
# arguments to native programs. Inside single quotes only the single quotes
# (' and U+2018 to U+201B) are special, and each of them is doubled.
function __@FUNC@_quote {
    param([string]$Text)
    if ($Text -match '^~|[\s''"`$@#;,{}()|<>&*?\[\]\u2018-\u201E]') {
        return "'" + ($Text -replace '[''\u2018-\u201B]', '$&$&') + "'"
    }
    return $Text
}

# The names in the directory $Base (default: the current one) that continue
# the word $Word, as the word would read with them; directories end in "/".
# With -Directory only directories.
function __@FUNC@_files {
    param([string]$Word, [switch]$Directory, [string]$Base = '.')
    $Cut = $Word.LastIndexOfAny([char[]]@('/', '\')) + 1
    $Dir = $Word.Substring(0, $Cut)
    $Leaf = $Word.Substring($Cut)
    $Path = [System.IO.Path]::Combine($Base, $Dir)
    Get-ChildItem -LiteralPath $Path -Force -ErrorAction SilentlyContinue |
        Where-Object { $_.Name.StartsWith($Leaf) -and ($Leaf.StartsWith('.') -or -not $_.Name.StartsWith('.')) } |
        Where-Object { $_.PSIsContainer -or -not $Directory } |
        ForEach-Object { if ($_.PSIsContainer) { "$Dir$($_.Name)/" } else { "$Dir$($_.Name)" } }
}

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # Directive bits of the answer's last line.
    $DirError = 1; $DirNoSpace = 2; $DirNoFile = 4; $DirFilterExt = 8; $DirFilterDirs = 16; $DirKeepOrder = 32

    # The words up to the cursor: the program as typed, then the words after
    # it. The word under the cursor ends there; an empty word stands for the
    # cursor after a space.
    $Words = @()
    $Last = $null
    foreach ($Element in $CommandAst.CommandElements) {
        $Extent = $Element.Extent
        if ($Extent.StartOffset -ge $CursorPosition) { break }
        if ($Extent.EndOffset -gt $CursorPosition) {
            $Text = $Extent.Text.Substring(0, $CursorPosition - $Extent.StartOffset).TrimStart('"', "'")
        } elseif ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Text = $Element.Value
        } else {
            $Text = $Extent.Text
        }
        $Words += $Text
        $Last = $Extent
    }
    if ($null -eq $Last -or $Last.EndOffset -lt $CursorPosition) { $Words += '' }
    $Program = $Words[0]
    $Current = $Words[-1]

    # Before PowerShell 7.3 an empty argument reached a native program only
    # when written as '""'.
    $Version = $PSVersionTable.PSVersion
    $Legacy = $Version.Major -lt 7 -or ($Version.Major -eq 7 -and $Version.Minor -lt 3) -or
        $PSNativeCommandArgumentPassing -eq 'Legacy'
    $Arguments = @($Words | Select-Object -Skip 1 | ForEach-Object {
        if ($_ -eq '' -and $Legacy) { '""' } else { $_ }
    })

    # The program under the name typed (so aliases work), the request word
    # and the words; without active help, and without its standard error.
    __@FUNC@_debug "@PROGRAM@ completion: request: $Program @REQUEST@ $Arguments"
    $SavedActiveHelp = $env:@ACTIVE_HELP_VAR@
    $env:@ACTIVE_HELP_VAR@ = 0
    try {
        $Out = @(& $Program @REQUEST@ @Arguments 2>$null)
    } catch {
        # The program could not be run: no answer, so directive 0.
        $Out = @()
    } finally {
        $env:@ACTIVE_HELP_VAR@ = $SavedActiveHelp
    }

    # The directive follows the last ":" of the last line; the lines before
    # are the candidates.
    $Directive = 0
    if ($Out.Count -gt 0 -and "$($Out[-1])".Contains(':')) {
        $Text = "$($Out[-1])"
        $Text = $Text.Substring($Text.LastIndexOf(':') + 1)
        $Parsed = 0L
        if ($Text -match '^[0-9]+$' -and [long]::TryParse($Text, [ref]$Parsed)) { $Directive = $Parsed }
        $Out = if ($Out.Count -gt 1) { @($Out[0..($Out.Count - 2)]) } else { @() }
    }
    __@FUNC@_debug "@PROGRAM@ completion: directive: $Directive"
    $Candidates = @($Out | Where-Object { $_ -and -not "$_".StartsWith('_activeHelp_ ') })

    # For "--flag=value" only the value is completed; the flag goes back in
    # front of every completion.
    $Prefix = ''
    if ($Current -match '^(-[^=]*=)(.*)$') {
        $Prefix = $Matches[1]
        $Current = $Matches[2]
    }

    $Results = @()
    if ($Directive -band $DirError) {
        # An error: the candidates are ignored.
    } elseif ($Directive -band $DirFilterExt) {
        # The candidates are file-name extensions: directories, and files
        # that end in one of them.
        $Extensions = @($Candidates | ForEach-Object { ("$_" -split "`t", 2)[0] })
        $Results = @(__@FUNC@_files $Current | Where-Object {
            $File = $_
            $File.EndsWith('/') -or @($Extensions | Where-Object { $File.EndsWith(".$_") }).Count -gt 0
        })
    } elseif ($Directive -band $DirFilterDirs) {
        # Directory names only, inside the directory named by a single
        # candidate (relative to it).
        if ($Candidates.Count -eq 1) {
            $Base = ("$($Candidates[0])" -split "`t", 2)[0]
            $Results = @(__@FUNC@_files $Current -Directory -Base $Base)
        } else {
            $Results = @(__@FUNC@_files $Current -Directory)
        }
    } elseif ($Candidates.Count -gt 0) {
        # PowerShell does not filter the answer by the word itself.
        $Results = @($Candidates | Where-Object { ("$_" -split "`t", 2)[0].StartsWith($Current) })
        if (-not ($Directive -band $DirKeepOrder)) { $Results = @($Results | Sort-Object) }
    } elseif (-not ($Directive -band $DirNoFile)) {
        $Results = @(__@FUNC@_files $Current)
    }

    if ($Results.Count -eq 0) {
        # Returning nothing would let PowerShell complete file names; a
        # result that keeps the word as it is prevents that.
        if (($Directive -band $DirError) -or ($Directive -band $DirNoFile)) {
            $Keep = if ($WordToComplete) { $WordToComplete } else { ' ' }
            [System.Management.Automation.CompletionResult]::new($Keep, $Keep, 'ParameterValue', $Keep)
        }
        return
    }
    foreach ($Line in $Results) {
        $Name, $Description = "$Line" -split "`t", 2
        $Text = __@FUNC@_quote ($Prefix + $Name)
        # PowerShell adds no space after a completion: add one to a single
        # result unless the answer says not to, or it is a directory.
        if ($Results.Count -eq 1 -and -not ($Directive -band $DirNoSpace) -and -not $Name.EndsWith('/')) {
            $Text += ' '
        }
        if (-not $Description) { $Description = $Name }
        [System.Management.Automation.CompletionResult]::new($Text, $Name, 'ParameterValue', $Description)
    }
}
)SCRIPT";

}  // namespace

// The program's name enters the script in three forms. For "my-app" the completer is registered as
// "my-app", the helper functions are named like "__my_app_quote", and the variable set to 0 around
// the call, then put back, is MY_APP_ACTIVE_HELP. The flag "descriptions" changes nothing but the
// request word. Without descriptions a candidate has no tab, and the script then passes the name
// as the tool tip too, because CompletionResult does not accept an empty one.
std::string PowerShellCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  // Many "@" in the literal belong to PowerShell, such as "@(...)" and the splatted "@Arguments".
  // They survive because FillTemplate replaces exact placeholders only: in "@REQUEST@ @Arguments"
  // the first part becomes the request word and the second stays. The words then reach
  // ComputeCompletions as separate arguments without the program's name. An empty last word has to
  // arrive as an argument of its own, since it is what tells "app add" with the cursor on "add"
  // from "app add " with the cursor on a new word.
  return FillTemplate(kPowerShellTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
