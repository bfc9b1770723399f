#!/usr/bin/perl
# Reads the fleet's wireguard-go interfaces through their control sockets, all from one process.
# A wireguard-go socket lies in the file system (/var/run/wireguard), shared by every network
# namespace, so no namespace needs entering: one round over 200 interfaces costs 200 socket
# reads instead of 200 `ip netns exec wg show` processes, which on a loaded machine took seconds
# and were then the slowest part of every figure read from the interfaces.
#
#   fleet_wg.pl dump  NODE=IFACE...  per interface "@ NODE TIME", then one line per peer in the
#                                    columns of `wg show IFACE dump` (keys in base64)
#   fleet_wg.pl remove KEY NODE=IFACE...
#                                    takes the peer with that key (base64) off each interface
#   fleet_wg.pl watch PAUSE NODE=IFACE...
#                                    reads every interface again and again, PAUSE seconds between
#                                    rounds, until ended (SIGTERM), and prints
#                                    "TIME NODE KEY ALLOWED-IPS" the first time each interface
#                                    holds a key with those allowed IPs, and "round START SECONDS"
#                                    after each round; TIME is when that interface was read
# Times are the wall clock in seconds, like the stamps of the controller's log.
use strict;
use warnings;
use IO::Socket::UNIX;
use MIME::Base64 qw(decode_base64 encode_base64);
use Time::HiRes qw(time sleep);

my $socket_dir = $ENV{WG_SOCKET_DIR} // '/var/run/wireguard';
$| = 1;

sub base64_of_hex { return encode_base64(pack('H*', $_[0]), ''); }

# The device's peers as the user-space protocol gives them, in order, each a hash of the columns
# `wg show dump` prints. Undef when the socket does not answer.
sub read_peers {
  my ($iface) = @_;
  my $socket = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => "$socket_dir/$iface.sock")
    or return undef;
  print {$socket} "get=1\n\n";
  my (@peers, $peer);
  while (my $line = <$socket>) {
    chomp $line;
    last if $line eq '';
    my ($key, $value) = split /=/, $line, 2;
    next unless defined $value;
    if ($key eq 'public_key') {
      $peer = {key => base64_of_hex($value), allowed => [], endpoint => '(none)',
               handshake => 0, rx => 0, tx => 0, keepalive => 'off', preshared => '(none)'};
      push @peers, $peer;
    } elsif (!$peer) {
      next;  # the device's own settings
    } elsif ($key eq 'allowed_ip') {
      push @{$peer->{allowed}}, $value;
    } elsif ($key eq 'endpoint') {
      $peer->{endpoint} = $value;
    } elsif ($key eq 'last_handshake_time_sec') {
      $peer->{handshake} = $value;
    } elsif ($key eq 'rx_bytes') {
      $peer->{rx} = $value;
    } elsif ($key eq 'tx_bytes') {
      $peer->{tx} = $value;
    } elsif ($key eq 'persistent_keepalive_interval') {
      $peer->{keepalive} = $value || 'off';
    } elsif ($key eq 'preshared_key' && $value !~ /^0+$/) {
      $peer->{preshared} = base64_of_hex($value);
    }
  }
  close $socket;
  return \@peers;
}

# Takes one peer off the interface; true when the device answered errno=0.
sub remove_peer {
  my ($iface, $key_hex) = @_;
  my $socket = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => "$socket_dir/$iface.sock")
    or return 0;
  print {$socket} "set=1\npublic_key=$key_hex\nremove=true\n\n";
  my $answer = '';
  while (my $line = <$socket>) {
    last if $line eq "\n";
    $answer .= $line;
  }
  close $socket;
  return $answer eq "errno=0\n";
}

sub allowed_text {
  my ($peer) = @_;
  return @{$peer->{allowed}} ? join(',', @{$peer->{allowed}}) : '(none)';
}

my ($mode, @rest) = @ARGV;
die "usage: fleet_wg.pl dump|remove KEY|watch PAUSE NODE=IFACE...\n" unless $mode;
my $pause = $mode eq 'watch' ? shift @rest : 0;
my $key = $mode eq 'remove' ? shift @rest : '';
my @interfaces = map { [split /=/, $_, 2] } @rest;

if ($mode eq 'dump') {
  for my $entry (@interfaces) {
    my ($node, $iface) = @$entry;
    printf "@ %s %.6f\n", $node, time;
    my $peers = read_peers($iface) or next;
    for my $peer (@$peers) {
      print join("\t", $peer->{key}, $peer->{preshared}, $peer->{endpoint}, allowed_text($peer),
                 $peer->{handshake}, $peer->{rx}, $peer->{tx}, $peer->{keepalive}), "\n";
    }
  }
} elsif ($mode eq 'remove') {
  my $key_hex = unpack('H*', decode_base64($key));
  die "fleet_wg.pl: not a key: $key\n" unless length($key_hex) == 64;
  my $failed = 0;
  for my $entry (@interfaces) {
    remove_peer($entry->[1], $key_hex) or $failed++;
  }
  exit($failed ? 1 : 0);
} elsif ($mode eq 'watch') {
  my $running = 1;
  $SIG{TERM} = $SIG{INT} = sub { $running = 0 };
  my %seen;
  while ($running) {
    my $start = time;
    for my $entry (@interfaces) {
      my ($node, $iface) = @$entry;
      my $read_at = time;
      my $peers = read_peers($iface) or next;
      for my $peer (@$peers) {
        my $what = "$node $peer->{key} " . allowed_text($peer);
        next if $seen{$what}++;
        printf "%.6f %s\n", $read_at, $what;
      }
      last unless $running;
    }
    printf "round %.6f %.3f\n", $start, time - $start;
    sleep $pause if $running && $pause > 0;
  }
} else {
  die "fleet_wg.pl: unknown mode $mode\n";
}
