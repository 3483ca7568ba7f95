$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2
trap {
  $e = $_.Exception
  while ($e.InnerException) { $e = $e.InnerException }
  [Console]::Error.WriteLine(('PexoDesktopTask error: line {0}; HRESULT {1:X8}' -f $_.InvocationInfo.ScriptLineNumber, $e.HResult))
  exit 1
}
$utf8 = New-Object System.Text.UTF8Encoding($false)
$req = (New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)).ReadToEnd() | ConvertFrom-Json
$svc = New-Object -ComObject 'Schedule.Service'
$svc.Connect()
$root = $svc.GetFolder('\')

function Get-Sid([string]$who) {
  if ($who -like 'S-1-*') { return (New-Object System.Security.Principal.SecurityIdentifier($who)).Value }
  return (New-Object System.Security.Principal.NTAccount($who)).Translate([System.Security.Principal.SecurityIdentifier]).Value
}

function Test-Policy($task) {
  $d = $task.Definition
  $p = $d.Principal
  $s = $d.Settings
  if ($task.Path -cne $req.URI -or $d.RegistrationInfo.Author -cne 'Pexo Technology') { return $false }
  if ($p.Id -cne 'desktop' -or (Get-Sid $p.UserId) -cne $req.SID -or $p.LogonType -ne 3 -or $p.RunLevel -ne 0) { return $false }
  if ($d.Actions.Count -ne 1 -or $d.Triggers.Count -ne 1 -or $d.Actions.Context -cne 'desktop') { return $false }
  $a = $d.Actions.Item(1)
  if ($a.Type -ne 0 -or $a.Arguments -cne 'view-enrolled-windows') { return $false }
  if ($a.WorkingDirectory -cne (Split-Path -Parent $a.Path)) { return $false }
  $g = $d.Triggers.Item(1)
  if ($g.Type -ne 9 -or $g.Id -cne 'logon' -or -not $g.Enabled -or $g.Delay -cne 'PT3S') { return $false }
  if ((Get-Sid $g.UserId) -cne $req.SID) { return $false }
  if ($g.StartBoundary -or $g.EndBoundary -or $g.Repetition.Interval -or $g.Repetition.Duration) { return $false }
  if ($s.MultipleInstances -ne 2 -or $s.AllowHardTerminate -or $s.ExecutionTimeLimit -cne 'PT0S') { return $false }
  if (-not $s.Enabled -or -not $s.AllowDemandStart -or -not $s.StartWhenAvailable) { return $false }
  if ($s.DisallowStartIfOnBatteries -or $s.StopIfGoingOnBatteries -or $s.RunOnlyIfIdle) { return $false }
  if ($s.RunOnlyIfNetworkAvailable -or $s.WakeToRun -or $s.RestartCount -ne 0 -or $s.Hidden) { return $false }
  return -not $s.DeleteExpiredTaskAfter
}

function Read-Task {
  try {
    $task = $root.GetTask($req.Name)
  } catch {
    $e = $_.Exception
    while ($e.InnerException) { $e = $e.InnerException }
    if ($e.HResult -eq -2147024894) { return [ordered]@{ exists = $false } }
    throw
  }
  $exe = ''
  if ($task.Definition.Actions.Count -ge 1) { $exe = [string]$task.Definition.Actions.Item(1).Path }
  return [ordered]@{
    exists = $true
    policyMatches = [bool](Test-Policy $task)
    executable = $exe
    sha256 = [string]$task.Definition.RegistrationInfo.Source
    xml = [string]$task.Xml
    security = [string]$task.GetSecurityDescriptor(5)
  }
}

function Write-Answer($reading) {
  $bytes = $utf8.GetBytes((ConvertTo-Json -InputObject $reading -Compress))
  $out = [Console]::OpenStandardOutput()
  $out.Write($bytes, 0, $bytes.Length)
  $out.Flush()
}

$now = Read-Task
if ($req.Operation -ceq 'inspect') {
  Write-Answer $now
  exit 0
}
if ($req.Operation -cne 'apply') { throw (New-Object System.ArgumentException('fixed desktop task operation required')) }
if ($now.exists) {
  $fits = $now.policyMatches -and $now.xml -ceq $req.ExpectedXML -and $now.security -ceq $req.ExpectedSecurity
  if (-not $fits) { throw (New-Object System.InvalidOperationException('desktop task changed since inspection')) }
  $flags = 52
} else {
  if ($req.ExpectedXML -or $req.ExpectedSecurity) { throw (New-Object System.InvalidOperationException('inspected desktop task vanished')) }
  $flags = 50
}

$d = $svc.NewTask(0)
$d.RegistrationInfo.Author = 'Pexo Technology'
$d.RegistrationInfo.URI = $req.URI
$d.RegistrationInfo.Source = $req.SHA256
$d.RegistrationInfo.Description = 'Pexo Rozoriz - desktop launcher'
$d.Principal.Id = 'desktop'
$d.Principal.UserId = $req.SID
$d.Principal.LogonType = 3
$d.Principal.RunLevel = 0
$d.Actions.Context = 'desktop'
$a = $d.Actions.Create(0)
$a.Path = $req.Executable
$a.Arguments = 'view-enrolled-windows'
$a.WorkingDirectory = Split-Path -Parent $req.Executable
$g = $d.Triggers.Create(9)
$g.Id = 'logon'
$g.UserId = $req.SID
$g.Enabled = $true
$g.Delay = 'PT3S'
$s = $d.Settings
$s.MultipleInstances = 2
$s.AllowHardTerminate = $false
$s.ExecutionTimeLimit = 'PT0S'
$s.Enabled = $true
$s.AllowDemandStart = $true
$s.StartWhenAvailable = $true
$s.DisallowStartIfOnBatteries = $false
$s.StopIfGoingOnBatteries = $false
$s.RunOnlyIfIdle = $false
$s.RunOnlyIfNetworkAvailable = $false
$s.WakeToRun = $false
$s.RestartCount = 0
$s.Hidden = $false
$s.DeleteExpiredTaskAfter = ''
$sddl = 'O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;' + $req.SID + ')'
[void]$root.RegisterTaskDefinition($req.Name, $d, $flags, $req.SID, $null, 3, $sddl)
Write-Answer (Read-Task)
exit 0
