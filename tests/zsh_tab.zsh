# Drives an interactive zsh in a pseudo-terminal: runs SETUP, types LINE,
# then a key whose widget completes, redisplays (so any list is drawn) and
# writes BUFFER to OUT. Prints "BUFFER:<line after completion>" and the list
# that zsh drew, without terminal controls and trailing blanks.
#
#   zsh -f zsh_tab.zsh OUT SETUP LINE
zmodload zsh/zpty
out=$1 setup=$2 line=$3
zpty z 'TERM=dumb zsh -f -i'
zpty -w z "PS1='PR''OMPT> '; stty columns 200 rows 100; $setup; zle -N __test_complete; __test_complete() { zle complete-word; zle -R; print -r -- \"BUFFER:\$BUFFER\" > ${(q)out}; print -n MA''RK; }; bindkey '^X' __test_complete; print RE''ADY"
zpty -r z ignored '*READY*'
zpty -r z ignored '*PROMPT> '
zpty -w -n z "$line"$'\x18'
zpty -r z screen '*MARK*'
zpty -d z
cat -- $out
print -r -- "$screen" | sed -e $'s/\x1b\\[[0-9;?]*[a-zA-Z]//g' -e $'s/[\r\a]//g' -e 's/ *$//' |
    sed -e '1d' -e '$d'
