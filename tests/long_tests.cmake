# Read by ctest after the test programs' discovered cases: the cases that take longest
# (seconds on an idle machine) start first. A fresh tree has no timings of earlier runs,
# and ctest would otherwise start them wherever their program falls, some near the end
# with the other cores idle behind them. A name no longer found is skipped.
foreach(entry IN ITEMS
    "SlowLink.AVideoSessionHoldsWithPicturesArrivingAndTheQueueBounded=61"
    "SlowLink.AControllerThatStopsReadingIsCutOnceTheLinkShowsNoProgress=60"
    "SlowLink.AReplyOfNineMegabytesArrivesWhole=43"
    "UdpStreamNetnsTest.TenMegabytesArriveIntactOverALossyReorderingLink=23"
    "SlowLink.ALargeReplyBesideVideoLeavesWithTheHostsQueueBoundedAndPicturesFollowIt=20"
    "RelayPathEndToEnd.TwoBusyAnswersThenTheHostThroughTheRelayAndOneClosingReceipt=18"
    "TerminalViews.IncrementalReadsFollowTheRuleAcrossCutsOfTheOldestOutput=16"
    "VtLibvterm.SameScreenOnRandomStreamsOfSharedSequences=15"
    "VtCapture.AnySplitOfARecordedStreamReadsAlike=15"
    "PastedImage.DecodingAndSizeBoundsLeaveNoFileBehind=14"
    "AppStart.EndsCleanlyOnCtrlCWhileHostingUnderX=12"
    "FileToolsHost.LinksSwappedInDuringTransfersNeverLeadOutOfTheFolder=11"
    "FrameworkRes.ResourceValuesAgreeWithDumpResources=10"
    "AtomicWriteCrash.AKilledWriterLeavesTheOldOrTheNewFile=10"
    "HostTransfers.AnAbandonedUploadIsSentAgainWhole=9"
    "PortForwardTest.AHostThatOverrunsTheWindowIsCutOff=8"
    "HostHostilePeers.ControllerThatFallsSilentMidVideoIsDropped=8")
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST "${seconds}")
endforeach()
