<?php
// Batch endpoint of the update server.
//
// The launcher POSTs one form field, `files`: a bzip2-compressed list of names joined
// with "*", each name a file's path in the published folder (backslashes or slashes)
// followed by ".bz2". The reply is the requested .bz2 files back to back, in the order
// requested, with nothing between them. At the first name that cannot be delivered the
// reply carries "Missing " followed by that name instead and ends there; the launcher
// shows the name and asks again from that entry once.
//
// Only files below this script's folder are served: names that are absolute, that
// climb out with "..", or that do not end in ".bz2" are never opened.

// Decompressed name lists beyond this size are refused; it bounds the time and disk a
// request can make us spend (the most names a launcher sends, each as long as a name
// can be, stay below it).
const MAX_NAMES_BYTES = 32 * 1024 * 1024;
// Launchers name at most this many files in one request; more is refused. The names are
// read one at a time from the decompressed list, never split into an array at once, so
// memory stays small whatever the field expands to.
const MAX_NAMES = 5000;
// A path may hold 4095 bytes in the launcher; with ".bz2" a name is never longer.
const MAX_NAME_BYTES = 4100;
const READ_CHUNK = 65536;
// Compressed bytes given to the decompressor at a time (see read_names).
const NAMES_FEED_BYTES = 16;

function refuse(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $text . "\n";
    exit;
}

// The names text from the compressed form field, as a stream positioned at its start,
// or null when it is not bzip2 data or grows beyond the limit. The compressed bytes are fed to the decompressor a few at a
// time and the output is measured after each piece, so decoding stops soon after the
// limit: a field of a few hundred bytes can stand for gigabytes, and the decompressor
// turns whatever input it is given into output at once. The output goes to a temporary
// stream that spills to disk, so memory stays bounded by what one piece can produce
// (at most one bzip2 block, about 46 MB).
function read_names(string $compressed)
{
    // bzip2 data always starts with its signature; a stream filter would stop quietly.
    if (strncmp($compressed, 'BZh', 3) !== 0) {
        return null;
    }
    $out = fopen('php://temp/maxmemory:' . (2 * 1024 * 1024), 'w+b');
    $filter = @stream_filter_append($out, 'bzip2.decompress', STREAM_FILTER_WRITE);
    if ($filter === false) {
        fclose($out);
        return null;
    }
    $length = strlen($compressed);
    for ($at = 0; $at < $length; $at += NAMES_FEED_BYTES) {
        $written = @fwrite($out, substr($compressed, $at, NAMES_FEED_BYTES));
        if ($written === false || ftell($out) > MAX_NAMES_BYTES) {
            fclose($out);
            return null;
        }
    }
    // Removing the filter flushes what it still holds.
    if (@stream_filter_remove($filter) === false || ftell($out) > MAX_NAMES_BYTES) {
        fclose($out);
        return null;
    }
    // A damaged stream decodes to nothing: a real list always names something.
    if (ftell($out) === 0) {
        fclose($out);
        return null;
    }
    rewind($out);
    return $out;
}

// The names of the list one by one, each read on its own from the stream.
function names_in($names): Generator
{
    rewind($names);
    while (($name = stream_get_line($names, MAX_NAME_BYTES + 1, '*')) !== false) {
        yield $name;
    }
}

// True when the list names at most MAX_NAMES files, none longer than a name can be.
function names_within_bounds($names): bool
{
    $count = 0;
    foreach (names_in($names) as $name) {
        if (++$count > MAX_NAMES || strlen($name) > MAX_NAME_BYTES) {
            return false;
        }
    }
    return true;
}

// The file below $root that a requested name designates, or null when the name may
// not be served.
function resolve_name(string $root, string $name): ?string
{
    if ($name === '' || strpos($name, "\0") !== false) {
        return null;
    }
    if (substr($name, -4) !== '.bz2') {
        return null;
    }
    $relative = str_replace('\\', '/', $name);
    if ($relative[0] === '/' || preg_match('/^[A-Za-z]:/', $relative)) {
        return null;
    }
    foreach (explode('/', $relative) as $part) {
        if ($part === '' || $part === '.' || $part === '..') {
            return null;
        }
    }
    return $root . '/' . $relative;
}

// A host without the bz2 extension cannot read any name list: say so as the server's
// fault rather than blame the request.
if (!extension_loaded('bz2')) {
    refuse(500, 'The server lacks PHP\'s bz2 extension');
}
if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    refuse(405, 'POST a "files" field');
}
if (!isset($_POST['files']) || !is_string($_POST['files'])) {
    refuse(400, 'POST a "files" field');
}
$names = read_names($_POST['files']);
unset($_POST['files']);
if ($names === null) {
    refuse(400, 'The "files" field is not a bzip2-compressed name list');
}
if (!names_within_bounds($names)) {
    refuse(400, 'The name list holds more than ' . MAX_NAMES . ' names or a name that is too long');
}

set_time_limit(0);
while (ob_get_level() > 0) {
    ob_end_flush();
}
header('Content-Type: application/octet-stream');
header('X-Content-Type-Options: nosniff');
header('Cache-Control: no-store');

$root = __DIR__;
foreach (names_in($names) as $name) {
    $path = resolve_name($root, $name);
    $file = ($path !== null && is_file($path)) ? @fopen($path, 'rb') : false;
    if ($file === false) {
        echo 'Missing ' . $name;  // one write: the launcher reads the reply block by block
        break;
    }
    while (!feof($file)) {
        $chunk = fread($file, READ_CHUNK);
        if ($chunk === false || $chunk === '') {
            break;
        }
        echo $chunk;
    }
    fclose($file);
    // Hand each file to the web server as soon as it is read: the reply is never held
    // whole, so a worker's memory stays the same whatever the batch's size.
    flush();
    if (connection_aborted()) {
        break;
    }
}
