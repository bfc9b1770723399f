# Where the time goes from a rejoined node's registration until its new key is on every other
# interface, from three files read in this order:
#   the churned nodes      "NAME KEY OVERLAY-IP", one line each (their new keys)
#   the controller's log   stamped lines; "Registered "NAME" as ID" (the first one since `since`
#                          is the node's registration), "Round K: ..." (logged under the lock that
#                          registrations take, so a registration is carried by the first round
#                          logged after it) and "Sent N peers to ID" (the round's list written to
#                          that node's connection; all of round K's lines come before round K+1's)
#   fleet_wg.pl watch      "TIME NODE KEY ALLOWED-IPS" the first time an interface held a key with
#                          those allowed IPs, and "round START SECONDS"
# Writes one figure per line, in seconds, to files named by `out` and a suffix:
#   .total  registration to the key on one interface, per (node, interface)
#   .worst  registration to the key on the last interface, per node
#   .round  registration to the round that carries it, per node
#   .sent   registration to the round's last list written to a connection, per node
#   .agent  list written to a node's connection to the key on that node's interface (the agent
#           reading and applying it, wireguard-go taking it, and the reading's resolution)
#   .reads  seconds one round of reading all interfaces took (the resolution of the times above)
FILENAME == ARGV[1] { owner[$2] = $1; ip_of[$1] = $3 "/32"; churned[$1] = 1; next }
FILENAME == ARGV[2] {
  if (match($0, / Registered "[^"]*" as [^ ,]*/)) {
    text = substr($0, RSTART + 13, RLENGTH - 13)  # NAME" as ID
    name = substr(text, 1, index(text, "\"") - 1)
    id = substr(text, index(text, " as ") + 4)
    name_of[id] = name
    if ($1 >= since && (name in churned) && !(name in registered)) {
      registered[name] = $1
      waiting[name] = 1
    }
  } else if ($1 >= since && $4 == "Round") {
    round = $5 + 0
    for (name in waiting) { round_of[name] = round; round_at[name] = $1 }
    split("", waiting)
  } else if ($1 >= since && $4 == "Sent" && $6 == "peers" && $7 == "to") {
    if (!((round, $8) in sent)) sent[round, $8] = $1
  }
  next
}
$1 == "round" { if ($2 >= since) printf "%.3f\n", $3 > (out ".reads"); next }
($3 in owner) && $2 != owner[$3] && $4 == ip_of[owner[$3]] && !((owner[$3], $2) in seen) {
  seen[owner[$3], $2] = $1
}
END {
  for (id in name_of) id_of[name_of[id]] = id
  for (pair in seen) {
    split(pair, part, SUBSEP)  # owner, interface's node
    o = part[1]
    if (!(o in registered)) continue
    total = seen[pair] - registered[o]
    printf "%.3f\n", total > (out ".total")
    if (total > worst[o]) worst[o] = total
    if ((o in round_of) && ((round_of[o], id_of[part[2]]) in sent)) {
      at = sent[round_of[o], id_of[part[2]]]
      if (at - registered[o] > last_sent[o]) last_sent[o] = at - registered[o]
      if (seen[pair] >= at) printf "%.3f\n", seen[pair] - at > (out ".agent")
    }
  }
  for (o in worst) printf "%.3f\n", worst[o] > (out ".worst")
  for (o in round_at) printf "%.3f\n", round_at[o] - registered[o] > (out ".round")
  for (o in last_sent) printf "%.3f\n", last_sent[o] > (out ".sent")
}
