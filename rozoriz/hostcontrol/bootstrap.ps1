$ErrorActionPreference = 'Stop'
try {
  $stdin = [Console]::OpenStandardInput()
  $chunk = New-Object byte[] 4096
  $received = New-Object IO.MemoryStream
  while (($n = $stdin.Read($chunk, 0, 4096)) -gt 0) {
    $received.Write($chunk, 0, $n)
    if ($received.Length -gt 131072) { throw 'Bounded Windows host input required' }
  }
  $utf8 = New-Object Text.UTF8Encoding($false, $true)
  $document = $utf8.GetString($received.ToArray()) | ConvertFrom-Json
  $script = $document.script
  if ($script -isnot [string]) { throw 'Fixed Windows host script required' }
  $sha = [Security.Cryptography.SHA256]::Create()
  $digest = -join ($sha.ComputeHash($utf8.GetBytes($script)) | ForEach-Object { $_.ToString('x2') })
  if ($digest -cne '@SCRIPT_SHA256@') { throw 'Fixed Windows host script required' }
  $null = & ([ScriptBlock]::Create($script)) $document.request
  exit 0
} catch {
  [Console]::Error.Write($_.Exception.Message)
  exit 1
}
